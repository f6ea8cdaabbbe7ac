#include "syncview/decoders/DecoderTable.h"

#include "syncview/decoders/Encodings.h"
#include "syncview/protocol/rfbproto.h"

// Encoding numbers as the wire carries them.
namespace {
constexpr uint32_t kRaw = 0;
constexpr uint32_t kCopyRect = 1;
}

DecoderTable::DecoderTable()
{
    // One line per decoder.
    Register(kRaw, MakeRawDecoder());
    Register(kCopyRect, MakeCopyRectDecoder());
    Register(enc::RRE, std::make_unique<RreDecoder>(false));
    Register(enc::CoRRE, std::make_unique<RreDecoder>(true));
    Register(enc::Hextile, std::make_unique<HextileDecoder>());
    Register(enc::Tight, std::make_unique<TightDecoder>());
    Register(enc::ZlibHex, std::make_unique<ZlibHexDecoder>());
    Register(enc::Luma, std::make_unique<LumaDecoder>());
    Register(enc::Luma2, std::make_unique<Luma2Decoder>());
    Register(enc::CacheSwap, std::make_unique<CacheSwapDecoder>());
    // One zlib stream for Zlib and the formats that share it.
    auto zlib = std::make_unique<ZlibDecoder>();
    for (uint32_t e : {enc::ZlibXor, enc::ZlibMono, enc::ZlibMulti, enc::Solid, enc::CacheList, enc::QueuedZlib, enc::QueuedLuma})
        Register(e, std::make_unique<DecoderAlias>(*zlib));
    Register(enc::Zlib, std::move(zlib));
    // One zlib stream for ZRLE and ZYWRLE.
    auto zrle = std::make_unique<ZrleDecoder>();
    Register(enc::ZYWRLE, std::make_unique<DecoderAlias>(*zrle));
    Register(enc::ZRLE, std::move(zrle));
}

void DecoderTable::Register(uint32_t encoding, std::unique_ptr<Decoder> decoder)
{
    decoders[encoding] = std::move(decoder);
}

Decoder* DecoderTable::Find(uint32_t encoding) const
{
    auto it = decoders.find(encoding);
    return it == decoders.end() ? nullptr : it->second.get();
}

std::vector<uint32_t> DecoderTable::Encodings() const
{
    std::vector<uint32_t> out;
    for (auto& [enc, d] : decoders)
        out.push_back(enc);
    return out;
}

void DecoderTable::ResetAll()
{
    for (auto& [enc, d] : decoders)
        d->Reset();
}
