#pragma once
// Stored passwords: digit strings, never clear text. Each scrambled byte is
// three decimal digits; a 39-digit header carries the per-call keys, itself
// scrambled with a fixed header key.

#include <QByteArray>
#include <QString>

namespace platform {
class IniFile;
}

struct TScrambleKey {
    qint32 start;   // below 65536
    qint32 mult;    // below 2^20
    qint32 add;     // below 2^20
};

// The built-in header key.
TScrambleKey DefaultScrambleHeaderKey();
// The header key in force (the built-in one unless a setting replaced it).
TScrambleKey ScrambleHeaderKey();
void SetScrambleHeaderKey(const TScrambleKey& key);
// Reads "PasswordHeaderKey" = "start,mult,add" from section "system" of ini;
// absent or malformed keeps the built-in key.
void LoadScrambleHeaderKey(const platform::IniFile& ini);

// One pass of the byte scrambler (exposed for tests).
QByteArray ScrambleBytes(const QByteArray& in, qint32 startKey, qint32 mult, qint32 add);
QByteArray UnscrambleBytes(const QByteArray& in, qint32 startKey, qint32 mult, qint32 add);

// Text in the system's 8-bit code page.
QString ScramblePassword(const QString& password);
// Empty when s is not a well-formed stored password.
QString UnscramblePassword(const QString& s);
