/*
 * Runs a page's config change through the store and announces it once written.
 */
#include "common/page.h"

#include "quillbeck/config_store.h"

bool Page::updateConfig(const quillbeck::ConfigStore& store,
                        const std::function<bool(quillbeck::Config&)>& change, QString* error) {
  bool written = false;
  const bool ok = store.update(
      [&](quillbeck::Config& config) {
        written = change(config);
        return written;
      },
      error);
  if (!ok) return false;
  // A change that returned false succeeds without a signal.
  if (written) emit changed();
  return true;
}
