/*
 * Encodes and decodes the clipboard payloads. For outgoing data, ProvidePayload packs each wanted
 * format as a 4-byte size followed by its data, compresses the whole with zlib and puts the flags
 * word in front; ExtendedMessage then wraps the payload in a cut-text message with a negated
 * length. For incoming data, ParseCaps reads one size per announced format bit, and ParseProvide
 * inflates the stream step by step to read size and data pairs in bit order. Text on the wire uses
 * CR LF and a trailing NUL; locally it uses LF.
 */
#include "syncview/session/Clipboard.h"
#include "syncview/session/ClientMessages.h"
#include "syncview/rfb/rfbproto.h"

#include <zlib.h>

#include <cstring>

namespace extclip {

namespace {

void PutU32(QByteArray& b, uint32_t v)
{
    uint8_t c[4];
    rfb::PutBE32(c, v);
    b.append(reinterpret_cast<const char*>(c), 4);
}

QByteArray CutTextMessage(const QByteArray& body, int32_t length)
{
    const clientmsg::Bytes m = clientmsg::ClientCutText(body.constData(), size_t(body.size()), length);
    return QByteArray(reinterpret_cast<const char*>(m.data()), qsizetype(m.size()));
}

QByteArray FormatData(const Content& c, int bit)
{
    switch (bit) {
    case 0: return ToWireText(c.text);
    case 1: return c.rtf;
    case 2: return c.html;
    default: return {};
    }
}

} // namespace

Sizes DefaultPeerSizes()
{
    // Only text gets a limit. The other formats get 0, and since a format is packed only when it
    // is present, rich text and HTML are never provided to a peer that sent no caps.
    return Sizes{kTextLimit, 0, 0, 0, 0};
}

QByteArray ClassicMessage(const QByteArray& latin1)
{
    return CutTextMessage(latin1, int32_t(latin1.size()));
}

QByteArray ExtendedMessage(const QByteArray& payload)
{
    return CutTextMessage(payload, -int32_t(payload.size()));
}

QByteArray CapsPayload(uint32_t formats, uint32_t actions, const Sizes& sizes)
{
    QByteArray b;
    // The Caps action and the format bits share one word. After it comes one size per set format
    // bit from 0 to 15; bits beyond the five known limits get 0.
    PutU32(b, Caps | actions | formats);
    for (int bit = 0; bit < 16; ++bit)
        if (formats & (1u << bit))
            PutU32(b, bit < int(sizes.size()) ? sizes[size_t(bit)] : 0);
    return b;
}

QByteArray FlagsPayload(uint32_t flags)
{
    QByteArray b;
    PutU32(b, flags);
    return b;
}

QByteArray ProvidePayload(const Content& c, uint32_t mask, const Sizes& limits)
{
    QByteArray plain;
    uint32_t packed = 0;
    for (int bit = 0; bit < kFormats; ++bit) {
        // A format is skipped if the mask does not ask for it or the content does not have it.
        if (!(mask & (1u << bit)) || !(c.formats() & (1u << bit)))
            continue;
        QByteArray d = FormatData(c, bit);
        // A format over its limit is left out entirely and its bit stays clear, so the flags name
        // only what was actually packed.
        if (uint64_t(d.size()) > limits[size_t(bit)])
            continue;
        packed |= 1u << bit;
        PutU32(plain, uint32_t(d.size()));
        plain.append(d);
    }
    // compressBound gives the worst-case size, so a single compress2 call fits; it then sets
    // outLen to the real length.
    uLongf outLen = compressBound(uLong(plain.size()));
    QByteArray z(int(outLen), '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &outLen, reinterpret_cast<const Bytef*>(plain.constData()),
                  uLong(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    z.truncate(int(outLen));
    QByteArray b;
    PutU32(b, Provide | packed);
    b.append(z);
    return b;
}

bool ParseCaps(const uint8_t* data, size_t len, uint32_t flags, Sizes& sizes, QString& error)
{
    // Formats the peer did not announce keep a limit of 0.
    sizes.fill(0);
    size_t at = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        if (at + 4 > len) {
            error = QStringLiteral("caps message too short");
            return false;
        }
        uint32_t v = rfb::GetBE32(data + at);
        at += 4;
        // Sizes for bits 5 to 15 are read but not stored, which keeps later reads aligned.
        if (bit < int(sizes.size()))
            sizes[size_t(bit)] = v;
    }
    return true;
}

bool ParseProvide(const uint8_t* data, size_t len, uint32_t flags, const Sizes& limits, Content& out, QString& error)
{
    out = Content{};
    // Any format bit outside bits 0 to 4 makes the whole message refused. For example, flags with
    // bit 5 set lead to this error.
    if (flags & ~(ActionMask | Text | Rtf | Html | Dib | Files) & FormatMask) {
        error = QStringLiteral("unknown clipboard format");
        return false;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        error = QStringLiteral("inflateInit failed");
        return false;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(len);
    bool ended = false;
    // Reads exactly n bytes of the inflated stream.
    auto readExact = [&](uint8_t* dst, size_t n) -> bool {
        zs.next_out = dst;
        zs.avail_out = uInt(n);
        while (zs.avail_out > 0) {
            if (ended)
                return false;
            int r = inflate(&zs, Z_NO_FLUSH);
            if (r == Z_STREAM_END)
                ended = true;
            else if (r != Z_OK)
                return false;
            else if (zs.avail_in == 0 && zs.avail_out > 0)
                return false;
        }
        return true;
    };
    bool ok = true;
    Content c;
    // Bitmap and file data are read and then dropped, so the sizes of later fields stay in step
    // with the stream.
    for (int bit = 0; bit < 5 && ok; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        uint8_t sz[4];
        if (!readExact(sz, 4)) {
            error = QStringLiteral("bad or short zlib data");
            ok = false;
            break;
        }
        uint32_t n = rfb::GetBE32(sz);
        // The size is checked against the limit before any buffer is allocated.
        if (n > limits[size_t(bit)]) {
            error = QStringLiteral("format %1 of %2 bytes exceeds the limit").arg(bit).arg(n);
            ok = false;
            break;
        }
        QByteArray d(int(n), '\0');
        if (n && !readExact(reinterpret_cast<uint8_t*>(d.data()), n)) {
            error = QStringLiteral("bad or short zlib data");
            ok = false;
            break;
        }
        switch (bit) {
        case 0: c.text = FromWireText(d); break;
        case 1: c.rtf = d; break;
        case 2: c.html = d; break;
        default: break;   // bitmap and files are not taken in
        }
    }
    // Reached on every path after a successful init.
    inflateEnd(&zs);
    // out was reset at the start, so a failure leaves it empty rather than half-filled.
    if (ok)
        out = c;
    return ok;
}

QString FromWireText(const QByteArray& utf8WithNul)
{
    QByteArray b = utf8WithNul;
    // The data is cut at the first NUL, which drops the terminator and anything after it.
    int nul = b.indexOf('\0');
    if (nul >= 0)
        b.truncate(nul);
    return QString::fromUtf8(b).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QByteArray ToWireText(const QString& text)
{
    QString t = text;
    // Existing CR LF pairs are turned into LF first, so they do not become CR CR LF. Example:
    // "a\r\nb\n" becomes "a\nb\n" and then "a\r\nb\r\n".
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QByteArray b = t.toUtf8();
    b.append('\0');
    return b;
}

QByteArray ToClassic(const QString& text)
{
    QString t = text;
    // Every CR is removed, including a CR that stands alone.
    t.remove(QLatin1Char('\r'));
    return t.toLatin1();
}

QString FromClassic(const QByteArray& latin1)
{
    // The local clipboard keeps LF line ends; a CR LF pair from the server
    // becomes one line end.
    return QString::fromLatin1(latin1).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace extclip
