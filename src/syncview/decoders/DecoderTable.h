#pragma once
// The rectangle encodings this build decodes, keyed by encoding number. Each
// session owns one table (decoders keep per-connection state such as
// compression streams); encodings without an entry are never offered.

#include "syncview/decoders/Decoder.h"
#include "syncview/rfb/EncodingList.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class DecoderTable {
public:
    // A table with every decoder of this build registered.
    DecoderTable();

    Decoder* Find(uint32_t encoding) const;
    bool Has(uint32_t encoding) const { return Find(encoding) != nullptr; }
    std::vector<uint32_t> Encodings() const;
    // A new connection: every decoder drops its state.
    void ResetAll();

    void Register(uint32_t encoding, std::unique_ptr<Decoder> decoder);

private:
    std::map<uint32_t, std::unique_ptr<Decoder>> decoders;
};

// One factory per decoder file.
std::unique_ptr<Decoder> MakeRawDecoder();
std::unique_ptr<Decoder> MakeCopyRectDecoder();

// Which of the selectable encodings this build can decode. Encodings without
// a decoder are never offered to the server, whatever the options say, so a
// server cannot send rectangles the viewer would have to throw away.
using DecodableSet = std::array<bool, enc::LastSelectable + 1>;
DecodableSet DecodableIn(const DecoderTable& table);
