// The input layout of the stored-content harness, shared with its seed maker:
// up to four entries, each a type byte (an index into store_types), a path
// (length byte, characters) and content bytes (two-byte little-endian length,
// bytes). The first entry is the one opened.
#ifndef CHD_FUZZ_STORE_INPUT_H
#define CHD_FUZZ_STORE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
