// The R2 storage set-up run: connects a server to a new Cloudflare R2 bucket
// in one blocking run (account, free name, bucket, the server's and CI's API
// tokens limited to that bucket, the server's credential saved with
// PUT /api/storage), undoing what it created when a later step fails.
#pragma once

#include <QString>
#include <functional>

#include "quillbeck/cloudflare_api.h"

namespace quillbeck {

// Receives each progress line, in order, on the thread that runs the set-up.
using R2Progress = std::function<void(const QString& line)>;

// True when the server has the new credential. result may be null; error
// (may be null) receives the one message of a failure, after the run has
// deleted what it created. What could not be deleted is listed in the
// result's leftovers, the CI token first, then the server's, then the bucket.
//
// When the server's save runs out of time, the server is asked which bucket
// it holds before anything is undone: when it already uses the new bucket,
// that bucket and the server's token stay (only a separate CI token is
// withdrawn, since its credential is never handed out) and the message says
// that the storage is connected but the set-up did not confirm in time.
bool runR2Setup(const R2SetupOptions& options, R2SetupResult* result, QString* error,
                const R2Progress& progress);

}  // namespace quillbeck
