// A join under another name of a server that this machine follows already:
// an admin's invite may spell it "http://localhost:8080", a short name or a
// full one, where config.json knows it as "http://127.0.0.1:8080". Spellings
// of one address (case, default port, trailing "/", an IPv4 address written
// as IPv6) are one entry anyway (normalizedServer); this finds the entry
// that stands for the same server under a name that is truly another, so
// that its subscriptions take the join's token instead of each channel
// being installed a second time beside them.
#pragma once

#include <QString>
#include <QStringList>

#include "quillbeck/config_store.h"

namespace quillbeck {

class ApiClient;

// The first entry of config that is the joined server under another name.
// An entry counts only when all of these hold:
// - its address has the joined address's scheme and port, and both hosts
//   resolve to a shared address: the same machine and port;
// - it has a subscription to one of channels (the channels that the join's
//   account receives);
// - the server at its address refuses its token (HTTP 401), as it refuses
//   every earlier token of an account that was disabled.
// Its token goes to its own address only, as a sync of its subscriptions
// would send it, and only as the plain-http record beside configFile allows
// (nobody is asked). Empty when no entry is so, and when config has an
// entry of the joined address itself (the join is then a re-join of it).
EarlierEntry findEarlierEntry(ApiClient& api, const QString& configFile, const Config& config,
                              const QString& joined, const QStringList& channels);

// The line that tells the person what a join made of the earlier entry.
QString earlierEntryNote(const QString& joined, const EarlierEntry& earlier);

}  // namespace quillbeck
