// Test-only maker of packed script bundles, with knobs that break them in chosen ways.
// Uses the program's key material setting, so its bundles decode with the engine of the same build.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app_bundle_key.h"
#include "app_crypto_zlib.h"

namespace vt {

struct PackOptions {
    std::string version = std::string("\x03\x00\x00\x01", 4);
    std::string key = "K4k4";          // the header's four key bytes
    std::string material;              // empty: the build's 12 bytes
    std::optional<uint32_t> lua_len;   // default: the chunk's length
    std::optional<uint32_t> zip_len;   // default: the stream's length
    bool zip_len_with_filler = false;  // zip_len covers the whole padded body
    long all_len_delta = 0;            // all_len off by this much
    std::string stream_tail;           // bytes appended to the stream before encryption
};

inline std::string bundle_key_material()
{
    static const unsigned char m[] = {LCMD_BUNDLE_KEY_BYTES};
    return std::string(reinterpret_cast<const char *>(m), sizeof m);
}

inline void put_be32(std::string &s, uint32_t v)
{
    uint32_t n = htonl(v);
    s.append((const char *)&n, 4);
}

// The chunk compressed with the zlib wrapper, padded to whole blocks, AES-128-ECB under material + key.
inline std::string pack_bundle(const std::string &chunk, const PackOptions &o = {})
{
    std::string stream(chunk.size() + chunk.size() / 8 + 64, '\0');
    int n = comm_pkt_deflate(reinterpret_cast<const unsigned char *>(chunk.data()), static_cast<int>(chunk.size()),
                             reinterpret_cast<unsigned char *>(stream.data()), static_cast<int>(stream.size()));
    if (n <= 0)
        throw std::runtime_error("deflate failed");
    stream.resize(static_cast<size_t>(n));
    stream += o.stream_tail;
    std::string key = (o.material.empty() ? bundle_key_material() : o.material) + o.key;
    if (key.size() != 16)
        throw std::invalid_argument("key must be 12 + 4 bytes");
    std::string body(stream.size() + 16, '\0');
    int act = 0;
    myaes_pkt_encrypt(reinterpret_cast<const unsigned char *>(stream.data()), static_cast<int>(stream.size()),
                      reinterpret_cast<const unsigned char *>(key.data()),
                      reinterpret_cast<unsigned char *>(body.data()), &act);
    body.resize(static_cast<size_t>(act));

    std::string out;
    put_be32(out, 0x20180412u);
    put_be32(out, static_cast<uint32_t>(24 + body.size() + o.all_len_delta));
    put_be32(out, o.zip_len ? *o.zip_len : static_cast<uint32_t>(o.zip_len_with_filler ? body.size() : stream.size()));
    put_be32(out, o.lua_len ? *o.lua_len : static_cast<uint32_t>(chunk.size()));
    out += o.version.substr(0, 4);
    out += o.key;
    return out + body;
}

}  // namespace vt
