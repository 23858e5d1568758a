#include "bench_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>

#include "vfs_format.h"
#include "vfs_rebuild.h"

namespace vfs_bench {

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// Small, fast and the same on every host, so that a shape is always the
// same archive.
struct random_bits {
    uint64_t state;
};

uint64_t next(random_bits& r) {
    uint64_t z = (r.state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A number in [lo, hi].
uint64_t between(random_bits& r, uint64_t lo, uint64_t hi) { return lo + next(r) % (hi - lo + 1); }

uint64_t scaled(uint64_t n, uint64_t scale) { return std::max<uint64_t>(1, n / scale); }

std::string numbered(const char* stem, uint64_t k, const char* ext = "") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%05llu%s", stem, static_cast<unsigned long long>(k), ext);
    return buf;
}

// Below `parent`, fan_out[0] folders, each with fan_out[1] folders below
// it, and so on.
void add_folders(bench_shape& s, int32_t parent, std::span<const uint64_t> fan_out) {
    if (fan_out.empty()) return;
    for (uint64_t k = 0; k < fan_out[0]; ++k) {
        const auto id = static_cast<int32_t>(s.folders.size());
        s.folders.push_back({numbered(parent == 0 ? "dir" : "sub", k), parent});
        add_folders(s, id, fan_out.subspan(1));
    }
}

// A root with an empty name (paths then start with "/") and a tree below.
void add_tree(bench_shape& s, std::initializer_list<uint64_t> fan_out) {
    s.folders.push_back({"", -1});
    add_folders(s, 0, {fan_out.begin(), fan_out.size()});
}

const char* const extensions[] = {".dds", ".xml", ".lua", ".wav", ".mesh", ".txt"};

void add_files(bench_shape& s, uint64_t count, random_bits& r, auto&& size_of) {
    const auto folders = static_cast<uint64_t>(s.folders.size());
    for (uint64_t k = 0; k < count; ++k) {
        bench_file f;
        f.name = numbered("file", k, extensions[k % std::size(extensions)]);
        // Spread over every folder but the root, a few in the root too.
        f.folder_id = static_cast<int32_t>(folders == 1 || k % 97 == 0 ? 0 : 1 + (k * 7919) % (folders - 1));
        f.size = size_of(k, r);
        s.files.push_back(std::move(f));
    }
}

}  // namespace

bench_shape make_shape(const std::string& name, uint64_t scale) {
    bench_shape s;
    s.name = name;
    // S2 is S1 with replacement files: the same seed.
    random_bits r{name == "S2" ? uint64_t('1') : uint64_t(name.back())};
    if (name == "S1" || name == "S2") {
        s.description = "about 1 GiB, 20,000 files in nested folders, shared offsets";
        add_tree(s, {8, 6, scaled(5, scale)});  // 1 + 8 + 48 + 240 folders
        // Mostly small files with a tail of larger ones: about 1 GiB in all.
        add_files(s, scaled(20000, scale), r, [&](uint64_t, random_bits& rr) {
            return next(rr) % 10 == 0 ? scaled(between(rr, 64 * KiB, 512 * KiB), scale)
                                      : scaled(between(rr, 1, 64 * KiB), scale);
        });
        // Every tenth record shares the stored data of one five places
        // earlier (same offset, same sizes: one group).
        for (size_t k = 9; k < s.files.size(); k += 10) {
            s.files[k].shares_with = static_cast<int64_t>(k - 5);
            s.files[k].size = s.files[k - 5].size;
        }
        if (name == "S2") {
            s.description = "S1 plus 200 replacement files, about 200 MiB";
            // 150 smaller files and 50 of several 128 KiB chunks; every
            // other one sits in a shared group, which then keeps its
            // stored data for the other record.
            const uint64_t n = scaled(200, scale);
            const uint64_t step = s.files.size() / n;
            for (uint64_t j = 0; j < n; ++j) {
                const size_t k = std::min<size_t>(j * step + (j % 2 ? 9 : 3), s.files.size() - 1);
                s.files[k].replacement = j % 4 == 0 ? scaled(between(r, 2 * MiB, 4 * MiB + MiB / 2), scale)
                                                    : scaled(between(r, 1, 512 * KiB), scale);
            }
        }
    } else if (name == "S3") {
        s.description = "1,000,000 files of about 512 bytes in 10,000 folders";
        add_tree(s, {99, scaled(100, scale)});  // 1 + 99 + 9,900 folders
        add_files(s, scaled(1000000, scale), r,
                  [&](uint64_t, random_bits& rr) { return between(rr, 256, 767); });
        // One replacement file, so that the replacement folder exists and
        // every record's existence test looks into it.
        s.files[s.files.size() / 2].replacement = 600;
    } else if (name == "S4") {
        s.description = "over 4 GiB, one stored file over 2 GiB";
        add_tree(s, {4, 4});
        const uint64_t count = scaled(2000, scale);
        add_files(s, count, r, [&](uint64_t k, random_bits& rr) {
            // One file of 2 GiB + 256 MiB + 7 bytes in the middle; about
            // 2 GiB more in files of up to 2 MiB around it.
            return k == count / 2 ? scaled(2 * GiB + 256 * MiB, scale) + 7 : scaled(between(rr, 1, 2 * MiB), scale);
        });
    } else {
        throw std::runtime_error("unknown shape \"" + name + "\" (S1, S2, S3, S4)");
    }
    return s;
}

namespace {

// Sequential writer with a large buffer: the archive goes out in big
// writes whatever the size of the pieces.
struct out_file {
    std::FILE* f = nullptr;
    std::filesystem::path path;
    std::unique_ptr<char[]> buffer;
    uint64_t written = 0;
};

void open_out(out_file& o, const std::filesystem::path& path) {
    o.path = path;
    o.f = std::fopen(path.c_str(), "wb");
    if (o.f == nullptr) throw std::runtime_error("cannot create " + path.string());
    o.buffer = std::make_unique<char[]>(4 * MiB);
    std::setvbuf(o.f, o.buffer.get(), _IOFBF, 4 * MiB);
}

void put(out_file& o, const void* p, size_t n) {
    if (n != 0 && std::fwrite(p, 1, n, o.f) != n) throw std::runtime_error("cannot write " + o.path.string());
    o.written += n;
}

void close_out(out_file& o) {
    const bool failed = std::fclose(o.f) != 0;
    o.f = nullptr;
    if (failed) throw std::runtime_error("cannot write " + o.path.string());
}

void put_u32(out_file& o, uint32_t v) {
    std::byte b[4];
    vfs::store_u32(b, v);
    put(o, b, 4);
}

// Stored data: slices of one block of random bytes, so that writing a
// gigabyte costs no more than copying it.
struct pattern {
    std::vector<std::byte> bytes;
};

pattern make_pattern() {
    pattern p;
    p.bytes.resize(8 * MiB);
    random_bits r{42};
    for (size_t k = 0; k < p.bytes.size(); k += 8) {
        const uint64_t v = next(r);
        std::memcpy(p.bytes.data() + k, &v, 8);
    }
    return p;
}

void put_data(out_file& o, const pattern& p, uint64_t seed, uint64_t n) {
    uint64_t at = (seed * 4099 * 16) % p.bytes.size();
    while (n > 0) {
        const uint64_t part = std::min<uint64_t>(n, p.bytes.size() - at);
        put(o, p.bytes.data() + at, static_cast<size_t>(part));
        n -= part;
        at = 0;
    }
}

// The chunk table an archived file carries: 128 KiB chunks, as the rebuild
// gives a replaced file.
std::vector<int32_t> chunk_table_of(uint64_t size) {
    std::vector<int32_t> table(size / vfs::stored_chunk_size, -vfs::stored_chunk_size);
    if (const uint64_t rest = size % vfs::stored_chunk_size; rest != 0) table.push_back(-static_cast<int32_t>(rest));
    return table;
}

uint64_t chunk_table_bytes(uint64_t size) {
    const uint64_t chunks = (size + vfs::stored_chunk_size - 1) / vfs::stored_chunk_size;
    return 4 + 4 * chunks;
}

}  // namespace

written_shape write_shape(const bench_shape& s, const std::filesystem::path& backup,
                          const std::filesystem::path& replacement_folder) {
    const size_t n = s.files.size();
    // Offsets in list order: a record that shares data takes the offset of
    // the record it shares with. This is the order and alignment the
    // rebuild uses, so a rebuild without replacements gives the same bytes.
    std::vector<uint64_t> offsets(n);
    uint64_t block = 0;
    for (size_t k = 0; k < n; ++k) {
        const bench_file& f = s.files[k];
        if (f.shares_with >= 0) {
            offsets[k] = offsets[static_cast<size_t>(f.shares_with)];
        } else {
            offsets[k] = block;
            block = vfs::round_up_align(block + f.size);
        }
    }

    uint64_t tables = 0;
    for (const bench_file& f : s.files) tables += chunk_table_bytes(f.size);
    if (tables > UINT32_MAX) throw std::runtime_error("the chunk tables of shape " + s.name + " are too large");

    const uint64_t header_size = vfs::round_up_align(vfs::header_fields_size(s.folders.size(), n));
    const uint64_t chunk_table_offset = header_size + block;
    const uint64_t dictionary_offset = chunk_table_offset + 4 + tables;

    out_file o;
    open_out(o, backup);

    // Header block, through the format's own encoders.
    std::vector<int32_t> children(s.folders.size()), files_in(s.folders.size()), first_child(s.folders.size(), -1);
    for (size_t k = 0; k < s.folders.size(); ++k) {
        const int32_t parent = s.folders[k].parent_id;
        if (parent < 0) continue;
        ++children[static_cast<size_t>(parent)];
        if (first_child[static_cast<size_t>(parent)] < 0) first_child[static_cast<size_t>(parent)] = static_cast<int32_t>(k);
    }
    for (const bench_file& f : s.files) ++files_in[static_cast<size_t>(f.folder_id)];
    std::vector<vfs::folder_record> folder_records(s.folders.size());
    for (size_t k = 0; k < s.folders.size(); ++k) {
        vfs::folder_record& r = folder_records[k];
        r.crc = static_cast<uint32_t>(k * 2654435761u);
        r.folder_id = static_cast<int32_t>(k);
        r.parent_id = s.folders[k].parent_id;
        r.first_child = first_child[k];
        r.num_children = children[k];
        r.unk0 = 0;
        r.num_files = files_in[k];
    }
    std::vector<vfs::file_record> file_records(n);
    for (size_t k = 0; k < n; ++k) {
        vfs::file_record& r = file_records[k];
        r.offset = offsets[k];
        r.cmp_size = r.unc_size = s.files[k].size;
        r.crc = static_cast<uint32_t>(k * 40503u);
        r.file_id = static_cast<int32_t>(k);
        r.flags = static_cast<int32_t>(k % 3);
        r.folder_id = s.files[k].folder_id;
    }
    const std::vector<std::byte> header =
        vfs::encode_header_block(folder_records, file_records, chunk_table_offset, dictionary_offset);
    file_records = {};
    put(o, header.data(), header.size());

    // File data block: each piece once, zero bytes up to the next multiple
    // of 16.
    const pattern pat = make_pattern();
    const std::byte zeros[16] = {};
    for (size_t k = 0; k < n; ++k) {
        const bench_file& f = s.files[k];
        if (f.shares_with >= 0) continue;
        put_data(o, pat, k, f.size);
        put(o, zeros, static_cast<size_t>(vfs::round_up_align(f.size) - f.size));
    }

    // Chunk-table block, tables by file_id (= list position).
    put_u32(o, static_cast<uint32_t>(tables));
    std::vector<std::byte> table_bytes;
    for (const bench_file& f : s.files) {
        table_bytes.clear();
        vfs::append_chunk_table(table_bytes, chunk_table_of(f.size));
        put(o, table_bytes.data(), table_bytes.size());
    }

    // Name dictionary.
    put_u32(o, static_cast<uint32_t>(n));
    for (const bench_file& f : s.files) {
        put_u32(o, static_cast<uint32_t>(f.name.size()));
        put(o, f.name.data(), f.name.size());
    }
    put_u32(o, static_cast<uint32_t>(s.folders.size()));
    for (const bench_folder& f : s.folders) {
        put_u32(o, static_cast<uint32_t>(f.name.size()));
        put(o, f.name.data(), f.name.size());
    }
    const uint64_t dictionary_size = o.written - dictionary_offset;
    close_out(o);

    written_shape w;
    w.backup_size = dictionary_offset + dictionary_size;

    // Replacement files at the records' paths, and the size the rebuilt
    // archive must have: per group, its stored data once while one record
    // keeps it, then each replacement; replaced records get new tables.
    std::vector<std::string> folder_paths(s.folders.size());
    for (size_t k = 0; k < s.folders.size(); ++k)
        folder_paths[k] = s.folders[k].parent_id < 0
                              ? s.folders[k].name
                              : folder_paths[static_cast<size_t>(s.folders[k].parent_id)] + "/" + s.folders[k].name;
    std::vector<bool> group_kept(n, false);
    for (size_t k = 0; k < n; ++k) {
        const size_t head = s.files[k].shares_with >= 0 ? static_cast<size_t>(s.files[k].shares_with) : k;
        if (s.files[k].replacement == 0) group_kept[head] = true;
    }
    uint64_t new_block = 0;
    uint64_t new_tables = 0;
    for (size_t k = 0; k < n; ++k) {
        const bench_file& f = s.files[k];
        if (f.shares_with < 0 && group_kept[k]) new_block += vfs::round_up_align(f.size);
        if (f.replacement == 0) {
            new_tables += chunk_table_bytes(f.size);
            continue;
        }
        new_block += vfs::round_up_align(f.replacement);
        new_tables += chunk_table_bytes(f.replacement);
        ++w.replaced_files;
        w.replaced_bytes += f.replacement;
        // The inner path starts with "/" (the root's name is empty).
        const std::string inner = folder_paths[static_cast<size_t>(f.folder_id)] + "/" + f.name;
        const std::filesystem::path path = replacement_folder / inner.substr(1);
        std::filesystem::create_directories(path.parent_path());
        out_file r;
        open_out(r, path);
        put_data(r, pat, k * 31 + 7, f.replacement);
        close_out(r);
    }
    w.expected_image_size = header_size + new_block + 4 + new_tables + dictionary_size;
    return w;
}

}  // namespace vfs_bench
