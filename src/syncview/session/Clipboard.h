#pragma once
// The clipboard on the wire: the classic cut-text messages (Latin-1) and the
// extended form that rides in the same message types with a negative length
// (flags word, capability sizes, zlib-packed format data).
//
// Pure encoding and decoding; the session calls these on its network thread.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace extclip {

// Format bits (low bits of the flags word).
inline constexpr uint32_t Text = 1u << 0;
inline constexpr uint32_t Rtf = 1u << 1;
inline constexpr uint32_t Html = 1u << 2;
inline constexpr uint32_t Dib = 1u << 3;
inline constexpr uint32_t Files = 1u << 4;
inline constexpr uint32_t FormatMask = 0x0000FFFFu;
// Action bits.
inline constexpr uint32_t Caps = 1u << 24;
inline constexpr uint32_t Request = 1u << 25;
inline constexpr uint32_t Peek = 1u << 26;
inline constexpr uint32_t Notify = 1u << 27;
inline constexpr uint32_t Provide = 1u << 28;
inline constexpr uint32_t ActionMask = 0xFF000000u;

// The formats this viewer handles (text, rich text, HTML) in bit order.
inline constexpr int kFormats = 3;

// Largest extended message accepted from a peer (compressed bytes).
inline constexpr int64_t kMaxExtendedMessage = 32 * 1024 * 1024;
// Largest classic cut text accepted from a peer.
inline constexpr int64_t kMaxClassicText = 20 * 1024 * 1024;
// Per-format limits of what we take in (unpacked bytes).
inline constexpr uint32_t kTextLimit = 20 * 1024 * 1024;
inline constexpr uint32_t kRichLimit = 2 * 1024 * 1024;

// One clipboard content; empty fields are absent formats.
struct Content {
    QString text;        // line ends as LF
    QByteArray rtf;
    QByteArray html;
    uint32_t formats() const
    {
        return (text.isEmpty() ? 0 : Text) | (rtf.isEmpty() ? 0 : Rtf) | (html.isEmpty() ? 0 : Html);
    }
    bool operator==(const Content& o) const { return text == o.text && rtf == o.rtf && html == o.html; }
};

// Size limits indexed by format bit (0 text .. 4 files).
using Sizes = std::array<uint32_t, 5>;

// Limits a peer gets when it announced no caps.
Sizes DefaultPeerSizes();

// The whole ClientCutText message for a classic text (Latin-1 given).
QByteArray ClassicMessage(const QByteArray& latin1);
// The whole ClientCutText message carrying an extended payload.
QByteArray ExtendedMessage(const QByteArray& payload);

// Payloads.
QByteArray CapsPayload(uint32_t formats, uint32_t actions, const Sizes& sizes);
QByteArray FlagsPayload(uint32_t flags);
// Packs the formats of content that the mask lets through and that fit the
// limits; the flags name what was packed.
QByteArray ProvidePayload(const Content& c, uint32_t mask, const Sizes& limits);

// Reads a caps payload (after the flags word): sizes of each announced format.
bool ParseCaps(const uint8_t* data, size_t len, uint32_t flags, Sizes& sizes, QString& error);
// Unpacks a provide payload (after the flags word); a format beyond its
// limit, bad zlib data or a short stream is an error and nothing is kept.
bool ParseProvide(const uint8_t* data, size_t len, uint32_t flags, const Sizes& limits, Content& out, QString& error);

// Line ends: the wire's CR LF <-> local LF.
QString FromWireText(const QByteArray& utf8WithNul);
QByteArray ToWireText(const QString& text);
// Classic text: Latin-1, carriage returns removed (outgoing) / turned into
// local line ends (incoming).
QByteArray ToClassic(const QString& text);
QString FromClassic(const QByteArray& latin1);

} // namespace extclip
