// The parts of a claim-mode server's answers that claiming needs.
#include "local/claim_answers.h"

#include "quillbeck/api_client.h"

// A failed or unreadable answer gives a default record, not a partly filled one.
quillbeck::ClaimStatusRecord claimState(const quillbeck::ApiAnswer& answer) {
  quillbeck::ClaimStatusRecord record;
  QString why;
  if (!answer.ok || !quillbeck::parseAnswer(answer.json, record, why)) return {};
  return record;
}

// Does not look at answer.ok, so callers rule out a refused claim first.
QString grantedToken(const quillbeck::ApiAnswer& answer) {
  quillbeck::TokenGrantRecord record;
  QString why;
  return quillbeck::parseAnswer(answer.json, record, why) ? record.token : QString();
}

// An error field that is present but empty also gives the fallback.
QString claimRefusal(const quillbeck::ApiAnswer& answer, const QString& fallback) {
  quillbeck::ErrorRecord record;
  QString why;
  if (quillbeck::parseAnswer(answer.json, record, why) && !record.error.isEmpty()) {
    return record.error;
  }
  return fallback;
}
