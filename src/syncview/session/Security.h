#pragma once
// The security types of the handshake: one class each, found by number in
// one table, which also holds the order in which the viewer picks among the
// types a server offers.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>

class RfbSession;

// What a security type may do on the session besides reading and writing:
// status text, bounded strings from the server, the password prompt and
// its keeping, and pauses that end when the session closes.
class SecurityExchange {
public:
    explicit SecurityExchange(RfbSession& session) : session(session) {}
    RfbSession& session;

    void Status(const QString& text);
    void ReadBoundedString(std::string& out, uint32_t len, uint32_t max);
    // Asks the user for the password; false when cancelled.
    bool AskPassword(QByteArray& password);
    // Publishes the session's encrypted password (connection files keep it).
    void KeepPassword();
    // False when the session was closed during the pause.
    bool Pause(int ms);
};

class SecurityType {
public:
    virtual ~SecurityType() = default;
    // The type's own exchange once it has been agreed on. False when no
    // result word follows it.
    virtual bool Run(SecurityExchange& x) const = 0;
};

struct SecurityEntry {
    uint32_t number;
    // Chosen from a server's list (3.7 and later), in table order; types
    // without it are only reached when a 3.3 server names them.
    bool offered;
    // Valid only from 3.7 on.
    bool needs37;
    const SecurityType& type;
};

// Null for a number the viewer does not speak.
const SecurityEntry* FindSecurityType(uint32_t number);
// The viewer's pick among the types a server offers; 0 when none is known.
uint32_t ChooseSecurityType(const uint8_t* types, int count);
// The type a 3.3 server's number stands for.
uint32_t LegacySecurityType(uint32_t number);
// The single-click prompt: the server's text, the user's answer sent back;
// true when the connection is accepted.
bool SingleClickPrompt(SecurityExchange& x);
