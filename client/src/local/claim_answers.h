// Reading the answers of a server on this machine that waits for its first
// admin: what it says of itself, the token a claim grants, and the server's
// own words for a refused claim.
#pragma once

#include <QString>

#include "quillbeck/api_records.h"

namespace quillbeck {
struct ApiAnswer;
}  // namespace quillbeck

// A claim is given this long to be answered.
constexpr int kClaimTimeoutMs = 15000;

// What a claim-mode server says of itself; an answer of another shape
// offers no claiming.
quillbeck::ClaimStatusRecord claimState(const quillbeck::ApiAnswer& answer);
// The token a claim's answer grants; empty when it brought none.
QString grantedToken(const quillbeck::ApiAnswer& answer);
// The server's own words for a refused claim, else fallback.
QString claimRefusal(const quillbeck::ApiAnswer& answer, const QString& fallback);
