#pragma once
// Every encoding number the viewer knows, once: the rectangle encodings it
// decodes, the pseudo-encodings it announces or receives, and what the
// session and the decoders need to know about each. Nothing above this
// header writes an encoding number or a range of them by hand.

#include <cstddef>
#include <cstdint>

namespace enc {

enum : uint32_t {
    // Rectangle encodings; 0..17 are the ones the options can select.
    Raw = 0,
    CopyRect = 1,
    RRE = 2,
    CoRRE = 4,
    Hextile = 5,
    Zlib = 6,
    Tight = 7,
    ZlibHex = 8,
    Luma = 9,
    Luma2 = 10,
    ZRLE = 16,
    ZYWRLE = 17,
    LastSelectable = 17,

    // This family's own rectangle formats.
    CacheSwap = 0xFFFF0000u,
    CacheEnable = 0xFFFF0001u,
    ZlibXor = 0xFFFF0002u,
    ZlibMono = 0xFFFF0003u,
    ZlibMulti = 0xFFFF0004u,
    Solid = 0xFFFF0005u,
    XorEnable = 0xFFFF0006u,
    CacheList = 0xFFFF0007u,
    QueuedZlib = 0xFFFF0008u,
    QueuedLuma = 0xFFFF0009u,

    // Announced capabilities.
    ServerState = 0xFFFF8000u,
    EnableKeepAlive = 0xFFFF8001u,
    FtProtocolVersion = 0xFFFF8002u,
    PseudoSession = 0xFFFF8003u,
    EnableIdleTime = 0xFFFF8004u,
    ExtendedClipboard = 0xC0A1E5CEu,
    PluginStreaming = 0xC0A1E5CFu,

    // Levels: the base number plus 0..9.
    CompressLevel0 = 0xFFFFFF00u,
    QualityLevel0 = 0xFFFFFFE0u,

    // Pseudo-rectangles.
    XCursor = 0xFFFFFF10u,
    RichCursor = 0xFFFFFF11u,
    PointerPos = 0xFFFFFF18u,
    LastRect = 0xFFFFFF20u,
    DesktopSize = 0xFFFFFF21u,
};

// What an encoding number means to the viewer.
enum Flag : uint32_t {
    // Not a picture format: a capability, a level or a pseudo-rectangle.
    Pseudo = 1u << 0,
    // Only announced by the viewer; never the encoding of a rectangle.
    AnnounceOnly = 1u << 1,
    // Preferred only with a server that announced the extended security
    // marker; with any other server ZRLE takes its place.
    ExtendedServerOnly = 1u << 2,
    // With the cache option on, the framebuffer under the rectangle is
    // copied into the cache bitmap before the rectangle is decoded.
    SavesToCache = 1u << 3,
    // Through a plugin outside plugin streaming the payload comes as one
    // length-prefixed block.
    PluginBlock = 1u << 4,
    // Draws sub-rectangles anywhere in the framebuffer, not in its header's area.
    DrawsAnywhere = 1u << 5,
    // A cursor shape or the pointer position: goes to the cursor decoder.
    CursorUpdate = 1u << 6,
    // Worth sending the compression level when this encoding is offered.
    UsesCompressLevel = 1u << 7,
};

struct Info {
    uint32_t number;
    // How many consecutive numbers this entry covers (levels cover 10).
    uint32_t span;
    const char* name;
    // Status window text while this is the last encoding used; null for none.
    const char* label;
    // The number under which its decoder is registered: the encoding itself,
    // or the one whose decoder (and stream) it shares.
    uint32_t decodedBy;
    uint32_t flags;
};

inline constexpr Info kList[] = {
    {Raw, 1, "Raw", "Raw", Raw, SavesToCache | PluginBlock},
    {CopyRect, 1, "CopyRect", nullptr, CopyRect, 0},
    {RRE, 1, "RRE", "RRE", RRE, SavesToCache | PluginBlock},
    {CoRRE, 1, "CoRRE", "CoRRE", CoRRE, SavesToCache | PluginBlock},
    {Hextile, 1, "Hextile", "Hextile", Hextile, SavesToCache | PluginBlock},
    {Zlib, 1, "Zlib", "XORZlib", Zlib, SavesToCache | PluginBlock | UsesCompressLevel},
    {Tight, 1, "Tight", "Tight", Tight, SavesToCache | PluginBlock | UsesCompressLevel},
    {ZlibHex, 1, "ZlibHex", "ZlibHex", ZlibHex, SavesToCache | PluginBlock | UsesCompressLevel},
    {Luma, 1, "Luma", "Luma", Luma, PluginBlock},
    {Luma2, 1, "Luma2", "Luma2", Luma2, PluginBlock | ExtendedServerOnly},
    {ZRLE, 1, "ZRLE", "ZRLE", ZRLE, SavesToCache},
    {ZYWRLE, 1, "ZYWRLE", "ZYWRLE", ZRLE, SavesToCache},

    {CacheSwap, 1, "CacheSwap", nullptr, CacheSwap, 0},
    {CacheEnable, 1, "CacheEnable", nullptr, CacheEnable, Pseudo | AnnounceOnly},
    {ZlibXor, 1, "ZlibXor", nullptr, Zlib, SavesToCache | PluginBlock},
    {ZlibMono, 1, "ZlibMono", nullptr, Zlib, SavesToCache | PluginBlock},
    {ZlibMulti, 1, "ZlibMulti", nullptr, Zlib, SavesToCache | PluginBlock},
    {Solid, 1, "Solid", nullptr, Zlib, SavesToCache | PluginBlock},
    {XorEnable, 1, "XorEnable", nullptr, XorEnable, Pseudo | AnnounceOnly},
    {CacheList, 1, "CacheList", nullptr, Zlib, DrawsAnywhere},
    {QueuedZlib, 1, "QueuedZlib", nullptr, Zlib, DrawsAnywhere},
    {QueuedLuma, 1, "QueuedLuma", nullptr, Zlib, DrawsAnywhere},

    {ServerState, 1, "ServerState", nullptr, ServerState, Pseudo | AnnounceOnly},
    {EnableKeepAlive, 1, "EnableKeepAlive", nullptr, EnableKeepAlive, Pseudo | AnnounceOnly},
    {FtProtocolVersion, 1, "FtProtocolVersion", nullptr, FtProtocolVersion, Pseudo | AnnounceOnly},
    {PseudoSession, 1, "PseudoSession", nullptr, PseudoSession, Pseudo | AnnounceOnly},
    {EnableIdleTime, 1, "EnableIdleTime", nullptr, EnableIdleTime, Pseudo | AnnounceOnly},
    {ExtendedClipboard, 1, "ExtendedClipboard", nullptr, ExtendedClipboard, Pseudo | AnnounceOnly},
    {PluginStreaming, 1, "PluginStreaming", nullptr, PluginStreaming, Pseudo | AnnounceOnly},
    {CompressLevel0, 10, "CompressLevel", nullptr, CompressLevel0, Pseudo | AnnounceOnly},
    {QualityLevel0, 10, "QualityLevel", nullptr, QualityLevel0, Pseudo | AnnounceOnly},

    {XCursor, 1, "XCursor", nullptr, XCursor, Pseudo | CursorUpdate},
    {RichCursor, 1, "RichCursor", nullptr, XCursor, Pseudo | CursorUpdate},
    {PointerPos, 1, "PointerPos", nullptr, XCursor, Pseudo | CursorUpdate},
    {LastRect, 1, "LastRect", nullptr, LastRect, Pseudo},
    {DesktopSize, 1, "DesktopSize", nullptr, DesktopSize, Pseudo},
};

// The entry covering a number; null for numbers the viewer does not know.
constexpr const Info* Find(uint32_t number)
{
    for (const Info& i : kList)
        if (number >= i.number && number - i.number < i.span)
            return &i;
    return nullptr;
}

constexpr bool Has(uint32_t number, uint32_t flag)
{
    const Info* i = Find(number);
    return i && (i->flags & flag) != 0;
}

// The encoding to prefer instead of e with this server.
constexpr uint32_t ForServer(uint32_t e, bool extendedServer)
{
    return Has(e, ExtendedServerOnly) && !extendedServer ? ZRLE : e;
}

// A level number for 0..9 (out-of-range levels are clamped).
constexpr uint32_t Level(uint32_t base, int level)
{
    return base + uint32_t(level < 0 ? 0 : level > 9 ? 9 : level);
}

} // namespace enc
