// The rendered channel list, kept between requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "store/folder_watch.h"

namespace server {

class KeptBody;

// The rendered channel list and the change count of the watched folders
// when its rendering began. Lists are read far more often than channels
// change, so an answer is made once and sent again until anything changes
// in the channels folder, the builds folder or the folder of a build that a
// channel points at (or in the data directory, where those folders appear).
//
// One rendering at a time: a request that finds no current list waits for
// the rendering under way and takes its answer when that rendering began
// after the request did, so that a change never costs one rendering per
// waiting request.
struct ChannelListCache {
  struct Snapshot {
    std::uint64_t generation = 0;          // the watch's count when the rendering began
    std::uint64_t number = 0;              // renderings begun up to this one's start
    bool watched = false;                  // every folder it read from was watched
    std::shared_ptr<const KeptBody> body;  // sent as it is by every answer
  };
  FolderWatch watch;
  std::mutex mutex;  // guards last
  std::shared_ptr<const Snapshot> last;
  // Held by the rendering under way; renderings counts those begun.
  std::timed_mutex rendering;
  std::atomic<std::uint64_t> renderings{0};
};

}  // namespace server
