#include "syncview/decoders/DecoderTable.h"

#include "syncview/decoders/Encodings.h"

namespace {

// The decoder registered under an encoding's own number; null for numbers
// decoded by another entry's decoder or not decoded through the table.
std::unique_ptr<Decoder> MakeOwnDecoder(uint32_t encoding)
{
    switch (encoding) {
    case enc::Raw: return MakeRawDecoder();
    case enc::CopyRect: return MakeCopyRectDecoder();
    case enc::RRE: return std::make_unique<RreDecoder>(false);
    case enc::CoRRE: return std::make_unique<RreDecoder>(true);
    case enc::Hextile: return std::make_unique<HextileDecoder>();
    case enc::Zlib: return std::make_unique<ZlibDecoder>();
    case enc::Tight: return std::make_unique<TightDecoder>();
    case enc::ZlibHex: return std::make_unique<ZlibHexDecoder>();
    case enc::Luma: return std::make_unique<LumaDecoder>();
    case enc::Luma2: return std::make_unique<Luma2Decoder>();
    case enc::ZRLE: return std::make_unique<ZrleDecoder>();
    case enc::CacheSwap: return std::make_unique<CacheSwapDecoder>();
    default: return nullptr;
    }
}

} // namespace

DecoderTable::DecoderTable()
{
    // Owners first, then the numbers that share an owner's decoder (and with
    // it the compression stream that must stay in step with the server).
    for (const enc::Info& i : enc::kList) {
        if (i.decodedBy == i.number && i.span == 1)
            if (auto d = MakeOwnDecoder(i.number))
                Register(i.number, std::move(d));
    }
    for (const enc::Info& i : enc::kList) {
        if (i.decodedBy == i.number)
            continue;
        if (Decoder* owner = Find(i.decodedBy))
            Register(i.number, std::make_unique<DecoderAlias>(*owner));
    }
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

DecodableSet DecodableIn(const DecoderTable& table)
{
    DecodableSet s{};
    for (uint32_t e = 0; e <= enc::LastSelectable; ++e)
        s[e] = table.Has(e);
    return s;
}
