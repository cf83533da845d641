// The input layout of the stored-content harness, shared with its seed maker:
// up to four entries, each a type byte (an index into store_types), a path
// (length byte, characters) and content tokens (two-byte little-endian length,
// bytes). The first entry is the one opened. Content is given as tokens that
// the harness writes with the tagged stream, so that mutations reach the
// readers behind the stream's checks: 'L' and eight bytes, a long; 'S', a
// length byte and the characters, a text; 'N', a null text; 'U' and sixteen
// bytes, a uuid; any other byte is copied into the content as it stands.
#ifndef CHD_FUZZ_STORE_INPUT_H
#define CHD_FUZZ_STORE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chd/core/core_btagstream.h"

inline char const* const store_types[] = {
    "orvo_valid_model", "orvo_model", "orvo_schematic",        "orvo_primitive_model",
    "orvo_part",        "qel_symbol", "orvo_design_viewpoint", "orvo_ba_mgr",
};
inline std::size_t const store_type_count = sizeof store_types / sizeof store_types[0];

struct Store_input_entry {
    std::string type_name;
    std::string path;
    std::string content;
};

inline std::vector<Store_input_entry> split_store_input(uint8_t const* data, std::size_t size) {
    std::vector<Store_input_entry> out;
    std::size_t i = 0;
    while (out.size() < 4 && i + 2 <= size) {
        Store_input_entry e;
        e.type_name = store_types[data[i++] % store_type_count];
        std::size_t plen = data[i++];
        if (i + plen + 2 > size)
            break;
        e.path.assign(reinterpret_cast<char const*>(data + i), plen);
        i += plen;
        std::size_t clen = data[i] | (static_cast<std::size_t>(data[i + 1]) << 8);
        i += 2;
        if (clen > size - i)
            clen = size - i;
        e.content.assign(reinterpret_cast<char const*>(data + i), clen);
        i += clen;
        out.push_back(e);
    }
    return out;
}

// The content the tokens stand for.
inline std::string content_of_tokens(std::string const& t) {
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        char const tag = t[i++];
        Core_btagstream s;
        if (tag == 'L' && i + 8 <= t.size()) {
            uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(t[i + k]);
            i += 8;
            s << static_cast<long>(v);
        } else if (tag == 'S' && i < t.size()) {
            std::size_t n = static_cast<unsigned char>(t[i++]);
            if (n > t.size() - i)
                n = t.size() - i;
            s << Core_rstr(t.substr(i, n));
            i += n;
        } else if (tag == 'N') {
            s << Core_rstr();
        } else if (tag == 'U' && i + 16 <= t.size()) {
            uint8_t b[16];
            std::memcpy(b, t.data() + i, 16);
            i += 16;
            s << Core_uuid(b);
        } else {
            out += tag;
            continue;
        }
        out += s.bytes();
    }
    return out;
}

// Tokens for a content the stream wrote (records it cannot tell are copied as bytes).
inline std::string tokens_of_content(std::string const& c) {
    std::string out;
    Core_btagstream in(c);
    while (!in.at_end()) {
        std::size_t const at = in.read_position();
        char const tag = c[at];
        if (tag == 'L') {
            long v = 0;
            in >> v;
            out += 'L';
            for (int k = 0; k < 8; ++k) out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xff);
        } else if (tag == 'S') {
            Core_sstr s;
            in >> s;
            out += 'S';
            out += static_cast<char>(s.length() > 255 ? 255 : s.length());
            out += s.rstr().to_string().substr(0, 255);
        } else if (tag == 'N') {
            Core_sstr s;
            in >> s;
            out += 'N';
        } else if (tag == 'U') {
            Core_uuid u;
            in >> u;
            out += 'U';
            out.append(reinterpret_cast<char const*>(u.bytes()), 16);
        } else {
            break;
        }
        if (in.failed())
            break;
    }
    return out;
}

inline void append_store_input(std::string& out, std::size_t type, std::string const& path,
                               std::string const& content) {
    out += static_cast<char>(type);
    out += static_cast<char>(path.size());
    out += path;
    out += static_cast<char>(content.size() & 0xff);
    out += static_cast<char>((content.size() >> 8) & 0xff);
    out += content;
}

#endif
