// Protection of a secret kept in the desktop settings: sealed with a key
// that only the current user can read (a key file of mode 0600 in the
// user's configuration folder), so that the settings file alone gives the
// secret to nobody.
#pragma once

#include <QString>

// The sealed form of the secret ("sealed:v1:" and base64 of nonce and
// box); false with the reason when the user's key cannot be made or read.
bool sealSecret(const QString& secret, QString& sealed, QString* error = nullptr);
// The secret of a sealed value; a value without the sealed prefix is an
// older plain value and is returned as it is. False when the value does not
// open with this user's key.
bool openSecret(const QString& stored, QString& secret, QString* error = nullptr);
// The path of the user's key file.
QString secretKeyFile();
