#pragma once

// Zip archives written byte by byte, for packages that the zip tool would
// not make: any member name, links and modes as given, sizes that the
// headers declare other than the data's (larger ones as a zip64 field), and
// any archive comment.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <zlib.h>

namespace W4Test {

struct ZipMember {
    std::string name;
    std::string data;              // a link's target for a link
    uint32_t mode = 0100644;       // file type and permissions, as st_mode
    uint64_t declaredSize = 0;     // when not 0, the size the archive claims
    bool deflated = false;         // compressed rather than stored
};

inline uint32_t linkMode() {
    return 0120777;
}

namespace zipdetail {

inline void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

inline void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

inline void put64(std::string& out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value & 0xFFFFFFFFu));
    put32(out, static_cast<uint32_t>(value >> 32));
}

// Raw deflate, as zip members hold it.
inline std::string deflate(const std::string& data) {
    z_stream stream{};
    ::deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(::deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    ::deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    return out;
}

} // namespace zipdetail

// Writes the members, stored or deflated, as made on Unix (so unzip takes
// their modes and links), and the archive comment.
inline void writeZip(const boost::filesystem::path& path, const std::vector<ZipMember>& members,
                     const std::string& comment = std::string()) {
    using namespace zipdetail;
    std::string local;
    std::string central;
    for (const ZipMember& member : members) {
        const uint32_t crc = static_cast<uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
        const std::string data = member.deflated ? deflate(member.data) : member.data;
        const uint32_t size = static_cast<uint32_t>(data.size());
        const uint64_t claimed = member.declaredSize != 0 ? member.declaredSize : member.data.size();
        const bool declared = claimed >= 0xFFFFFFFFu;
        const uint32_t method = member.deflated ? 8 : 0;
        std::string localExtra;
        std::string centralExtra;
        if (declared) {
            put16(localExtra, 1);
            put16(localExtra, 16);
            put64(localExtra, claimed);
            put64(localExtra, size);
            put16(centralExtra, 1);
            put16(centralExtra, 8);
            put64(centralExtra, claimed);
        }
        const uint32_t version = declared ? 45 : 20;
        const uint32_t offset = static_cast<uint32_t>(local.size());

        put32(local, 0x04034b50);
        put16(local, version);
        put16(local, 0);      // flags
        put16(local, method);
        put16(local, 0);      // time
        put16(local, 0x21);   // 1980-01-01
        put32(local, crc);
        put32(local, declared ? 0xFFFFFFFFu : size);
        put32(local, declared ? 0xFFFFFFFFu : static_cast<uint32_t>(claimed));
        put16(local, static_cast<uint32_t>(member.name.size()));
        put16(local, static_cast<uint32_t>(localExtra.size()));
        local += member.name + localExtra + data;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 30u); // made on Unix
        put16(central, version);
        put16(central, 0);      // flags
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, declared ? 0xFFFFFFFFu : static_cast<uint32_t>(claimed));
        put16(central, static_cast<uint32_t>(member.name.size()));
        put16(central, static_cast<uint32_t>(centralExtra.size()));
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, member.mode << 16);
        put32(central, offset);
        central += member.name + centralExtra;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(members.size()));
    put16(end, static_cast<uint32_t>(members.size()));
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(local.size()));
    put16(end, static_cast<uint32_t>(comment.size()));
    end += comment;
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << local << central << end;
}

} // namespace W4Test
