#include "syncview/decoders/DecoderTable.h"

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
