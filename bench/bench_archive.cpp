// The benchmark's archives: each shape described as folders and files
// (sizes drawn from seeded random numbers, so that a shape is the same
// archive on every run and every host), laid out as a plan of records and
// data-block pieces, and written out piece by piece. The archive a rebuild
// must make is planned from the same description by the format's rules
// alone, so that the benchmark checks the tool rather than trusting it.
#include "bench_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <tuple>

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

// The present shape a derived shape is made from: the foreign layouts, the
// cold start and the replacing run use the same files.
std::string base_shape(const std::string& name) {
    if (name == "F1" || name == "C1" || name == "R1" || name == "R1C") return "S1";
    if (name == "F2") return "S2";
    if (name == "F3" || name == "O3" || name == "U1" || name == "U2") return "S3";
    return name;
}

// A few records more that share another record's data, some of them with
// another unc_size (a group of their own, and so a copy of their own).
void add_foreign_sharing(bench_shape& s) {
    const bool has_sharing =
        std::any_of(s.files.begin(), s.files.end(), [](const bench_file& f) { return f.shares_with >= 0; });
    for (size_t k = 0; k < s.files.size(); ++k) {
        bench_file& f = s.files[k];
        if (!has_sharing && k % 20 == 19) {  // 5 % of the records
            f.shares_with = static_cast<int64_t>(k - 7);
            f.size = s.files[k - 7].size;
        }
        if (f.shares_with >= 0 && k % 40 == 39) f.unc_extra = 1 + k % 5;
    }
}

// S1: about 1 GiB in nested folders.
void add_s1(bench_shape& s, uint64_t scale, random_bits& r) {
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
}

// S2: S1's files, then replacement files for 200 of them (their sizes drawn
// after S1's from the same numbers).
void add_s2_replacements(bench_shape& s, uint64_t scale, random_bits& r) {
    s.description = "S1 plus 200 replacement files, about 200 MiB";
    // 150 smaller files and 50 of several 128 KiB chunks; every other one
    // sits in a shared group, which then keeps its stored data for the
    // other record.
    const uint64_t n = scaled(200, scale);
    const uint64_t step = s.files.size() / n;
    for (uint64_t j = 0; j < n; ++j) {
        const size_t k = std::min<size_t>(j * step + (j % 2 ? 9 : 3), s.files.size() - 1);
        s.files[k].replacement = j % 4 == 0 ? scaled(between(r, 2 * MiB, 4 * MiB + MiB / 2), scale)
                                            : scaled(between(r, 1, 512 * KiB), scale);
    }
}

// S3 (and M2, twice as many files): many small files.
void add_s3(bench_shape& s, const std::string& name, uint64_t scale, random_bits& r) {
    const bool m2 = name == "M2";
    s.description = m2 ? "2,000,000 files of about 512 bytes in 10,000 folders (the memory the tool takes at that size)"
                       : "1,000,000 files of about 512 bytes in 10,000 folders";
    add_tree(s, {99, scaled(100, scale)});  // 1 + 99 + 9,900 folders
    add_files(s, scaled(m2 ? 2000000 : 1000000, scale), r,
              [&](uint64_t, random_bits& rr) { return between(rr, 256, 767); });
    // One replacement file, so that the replacement folder exists and
    // every record's existence test looks into it.
    s.files[s.files.size() / 2].replacement = 600;
}

// S4: over 4 GiB, one stored file over 2 GiB.
void add_s4(bench_shape& s, uint64_t scale, random_bits& r) {
    s.description = "over 4 GiB, one stored file over 2 GiB";
    add_tree(s, {4, 4});
    const uint64_t count = scaled(2000, scale);
    add_files(s, count, r, [&](uint64_t k, random_bits& rr) {
        // One file of 2 GiB + 256 MiB + 7 bytes in the middle; about
        // 2 GiB more in files of up to 2 MiB around it.
        return k == count / 2 ? scaled(2 * GiB + 256 * MiB, scale) + 7 : scaled(between(rr, 1, 2 * MiB), scale);
    });
}

std::string joined_shape_names() {
    std::string all;
    for (const std::string& n : shape_names()) all += (all.empty() ? "" : ", ") + n;
    return all;
}

bench_shape make_present_shape(const std::string& name, uint64_t scale) {
    bench_shape s;
    s.name = name;
    // S2 is S1 with replacement files: the same seed.
    random_bits r{name == "S2" ? uint64_t('1') : uint64_t(name.back())};
    if (name == "S1" || name == "S2") {
        add_s1(s, scale, r);
        if (name == "S2") add_s2_replacements(s, scale, r);
    } else if (name == "S3" || name == "M2") {
        add_s3(s, name, scale, r);
    } else if (name == "S4") {
        add_s4(s, scale, r);
    } else {
        throw std::runtime_error("unknown shape \"" + name + "\" (" + joined_shape_names() + ")");
    }
    return s;
}

}  // namespace

std::vector<std::string> shape_names() {
    return {"S1", "S2", "S3", "S4", "F1", "C1", "F2", "F3", "O3", "R1", "R1C", "M2", "U1", "U2"};
}

bench_shape make_shape(const std::string& name, uint64_t scale) {
    bench_shape s = make_present_shape(base_shape(name), scale);
    s.name = name;
    if (name == "F1" || name == "C1" || name == "F2" || name == "F3" || name == "O3") {
        add_foreign_sharing(s);
        s.layout = name == "O3" ? data_layout::rebuilt : data_layout::foreign;
        s.description = name == "O3" ? "the tool's own rebuild of F3 as the backup"
                                     : s.description + ", foreign layout (shuffled, unaligned, bytes between)";
    }
    s.with_dd = name == "F1" || name == "C1";
    if (name == "C1") {
        s.cold_cache = true;
        s.description = "F1 from a cold page cache (dropped before each command)";
    }
    if (name == "R1" || name == "R1C") {
        s.replacing_run = true;
        s.description = "S1, every run replacing the archive of the run before";
    }
    if (name == "R1C") {
        s.cold_cache = true;
        s.description = "R1 from a cold page cache (dropped before each command)";
    }
    // The replacement folder as a large mod fills it: every file in it
    // used (U1), or none (U2, the mod one folder too deep). Both show what
    // the walk that names unused files costs.
    if (name == "U1") {
        const uint64_t n = scaled(100000, scale);
        for (uint64_t j = 0; j < n; ++j) s.files[j * (s.files.size() / n)].replacement = 600;
        s.description = "S3 with 100,000 of its files replaced (every file in the replacement folder used)";
        s.with_read_peer = true;
    }
    if (name == "U2") {
        s.stray_files = scaled(100000, scale);
        s.description = "S3 plus 100,000 files in the replacement folder that match no archived file";
    }
    return s;
}

namespace {

// The next multiple of 16, where every piece of stored data begins.
uint64_t align16(uint64_t v) { return (v + 15) / 16 * 16; }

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

// Integers little-endian, encoded here rather than by the tool's encoders:
// the archive that the tool's output is compared with does not depend on
// the code it checks.
void put_le(out_file& o, uint64_t v, size_t bytes) {
    unsigned char b[8];
    for (size_t k = 0; k < bytes; ++k) b[k] = static_cast<unsigned char>(v >> (8 * k));
    put(o, b, bytes);
}

void put_u32(out_file& o, uint32_t v) { put_le(o, v, 4); }
void put_i32(out_file& o, int32_t v) { put_le(o, static_cast<uint32_t>(v), 4); }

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
// gives a replaced file, each entry the negated chunk length.
constexpr uint64_t chunk_size = 131072;

uint64_t chunk_count(uint64_t size) { return (size + chunk_size - 1) / chunk_size; }

uint64_t chunk_table_bytes(uint64_t size) { return 4 + 4 * chunk_count(size); }

void put_chunk_table(out_file& o, uint64_t size) {
    put_u32(o, static_cast<uint32_t>(4 * chunk_count(size)));
    for (uint64_t left = size; left > 0; left -= std::min(left, chunk_size))
        put_i32(o, -static_cast<int32_t>(std::min(left, chunk_size)));
}

std::vector<vfs::folder_record> folder_records_of(const bench_shape& s) {
    const size_t n = s.folders.size();
    std::vector<int32_t> children(n), files_in(n), first_child(n, -1);
    for (size_t k = 0; k < n; ++k) {
        const int32_t parent = s.folders[k].parent_id;
        if (parent < 0) continue;
        ++children[static_cast<size_t>(parent)];
        if (first_child[static_cast<size_t>(parent)] < 0)
            first_child[static_cast<size_t>(parent)] = static_cast<int32_t>(k);
    }
    for (const bench_file& f : s.files) ++files_in[static_cast<size_t>(f.folder_id)];
    std::vector<vfs::folder_record> records(n);
    for (size_t k = 0; k < n; ++k) {
        vfs::folder_record& r = records[k];
        r.crc = static_cast<uint32_t>(k * 2654435761u);
        r.folder_id = static_cast<int32_t>(k);
        r.parent_id = s.folders[k].parent_id;
        r.first_child = first_child[k];
        r.num_children = children[k];
        r.unk0 = 0;
        r.num_files = files_in[k];
    }
    return records;
}

// The name dictionary: file names by file_id (= list position), then the
// folder names.
void put_names(out_file& o, const bench_shape& s) {
    put_u32(o, static_cast<uint32_t>(s.files.size()));
    for (const bench_file& f : s.files) {
        put_u32(o, static_cast<uint32_t>(f.name.size()));
        put(o, f.name.data(), f.name.size());
    }
    put_u32(o, static_cast<uint32_t>(s.folders.size()));
    for (const bench_folder& f : s.folders) {
        put_u32(o, static_cast<uint32_t>(f.name.size()));
        put(o, f.name.data(), f.name.size());
    }
}

uint64_t replacement_seed(size_t k) { return k * 31 + 7; }

// Every folder's path, from the root's name down (a parent comes before
// its children).
std::vector<std::string> folder_paths_of(const bench_shape& s) {
    std::vector<std::string> paths(s.folders.size());
    for (size_t k = 0; k < s.folders.size(); ++k)
        paths[k] = s.folders[k].parent_id < 0
                       ? s.folders[k].name
                       : paths[static_cast<size_t>(s.folders[k].parent_id)] + "/" + s.folders[k].name;
    return paths;
}

// The replacement files at their records' paths.
void write_replacements(const bench_shape& s, const pattern& pat, const std::filesystem::path& replacement_folder,
                        written_shape& w) {
    const std::vector<std::string> folder_paths = folder_paths_of(s);
    for (size_t k = 0; k < s.files.size(); ++k) {
        const bench_file& f = s.files[k];
        if (f.replacement == 0) continue;
        ++w.replaced_files;
        w.replaced_bytes += f.replacement;
        // The inner path starts with "/" (the root's name is empty).
        const std::string inner = folder_paths[static_cast<size_t>(f.folder_id)] + "/" + f.name;
        const std::filesystem::path path = replacement_folder / inner.substr(1);
        std::filesystem::create_directories(path.parent_path());
        out_file r;
        open_out(r, path);
        put_data(r, pat, replacement_seed(k), f.replacement);
        close_out(r);
    }
}

// What goes into an archive's data block, piece after piece.
struct block_item {
    enum class kind { data, junk, zeros } what = kind::data;
    uint64_t seed = 0;  // data: the bytes put_data gives for this seed
    uint64_t n = 0;
    bool operator==(const block_item&) const = default;
};

// An archive's records and data block: per record (list order, file_id =
// position) its offset, sizes, the length its chunk table describes, and
// the seed its stored bytes begin with.
struct archive_plan {
    std::vector<uint64_t> offset, cmp_size, unc_size, table_of, seed;
    std::vector<block_item> block;
    bool operator==(const archive_plan&) const = default;
};

archive_plan sized_plan(size_t n) {
    archive_plan p;
    for (auto* v : {&p.offset, &p.cmp_size, &p.unc_size, &p.table_of, &p.seed}) v->resize(n);
    return p;
}

void set_record(archive_plan& p, const bench_file& f, size_t k, uint64_t offset, uint64_t seed) {
    p.offset[k] = offset;
    p.cmp_size[k] = p.table_of[k] = f.size;
    p.unc_size[k] = f.size + f.unc_extra;
    p.seed[k] = seed;
}

// Offsets in list order: a record that shares data takes the offset of the
// record it shares with. This is the order and alignment the rebuild uses.
archive_plan own_plan(const bench_shape& s) {
    archive_plan p = sized_plan(s.files.size());
    uint64_t block = 0;
    for (size_t k = 0; k < s.files.size(); ++k) {
        const bench_file& f = s.files[k];
        if (f.shares_with >= 0) {
            const auto owner = static_cast<size_t>(f.shares_with);
            set_record(p, f, k, p.offset[owner], p.seed[owner]);
            continue;
        }
        set_record(p, f, k, block, k);
        p.block.push_back({block_item::kind::data, k, f.size});
        const uint64_t end = align16(block + f.size);
        if (end != block + f.size) p.block.push_back({block_item::kind::zeros, 0, end - block - f.size});
        block = end;
    }
    return p;
}

// The pieces in a shuffled order, each at whatever byte the one before
// ends, most of them after 1 to 23 bytes of other data (a quarter of those
// gaps zero bytes).
archive_plan foreign_plan(const bench_shape& s) {
    archive_plan p = sized_plan(s.files.size());
    std::vector<size_t> pieces;
    for (size_t k = 0; k < s.files.size(); ++k)
        if (s.files[k].shares_with < 0) pieces.push_back(k);
    random_bits r{7};
    for (size_t k = pieces.size(); k > 1; --k) std::swap(pieces[k - 1], pieces[next(r) % k]);
    uint64_t pos = 0;
    for (const size_t k : pieces) {
        if (const uint64_t gap = next(r) % 24; gap != 0) {
            p.block.push_back({gap % 4 == 0 ? block_item::kind::zeros : block_item::kind::junk, 0, gap});
            pos += gap;
        }
        set_record(p, s.files[k], k, pos, k);
        p.block.push_back({block_item::kind::data, k, s.files[k].size});
        pos += s.files[k].size;
    }
    p.block.push_back({block_item::kind::junk, 0, 5});
    for (size_t k = 0; k < s.files.size(); ++k)
        if (const bench_file& f = s.files[k]; f.shares_with >= 0) {
            const auto owner = static_cast<size_t>(f.shares_with);
            set_record(p, f, k, p.offset[owner], p.seed[owner]);
        }
    return p;
}

void append_piece(archive_plan& p, uint64_t seed, uint64_t n, uint64_t& length) {
    p.block.push_back({block_item::kind::data, seed, n});
    if (const uint64_t end = align16(length + n); end != length + n)
        p.block.push_back({block_item::kind::zeros, 0, end - length - n});
    length = align16(length + n);
}

// The records in ascending (offset, unc_size, list position): the records
// of a group (equal offset and unc_size) stand together, groups in the
// order the rebuild writes them.
std::vector<size_t> group_order(const archive_plan& in) {
    std::vector<size_t> order(in.offset.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::tie(in.offset[a], in.unc_size[a], a) < std::tie(in.offset[b], in.unc_size[b], b);
    });
    return order;
}

// The number of records of the group that `order` starts with.
size_t group_length(std::span<const size_t> order, const archive_plan& in) {
    size_t n = 0;
    while (n < order.size() && in.offset[order[n]] == in.offset[order[0]] &&
           in.unc_size[order[n]] == in.unc_size[order[0]])
        ++n;
    return n;
}

// Appends one group to the rebuild p, whose data block is `length` bytes
// long so far: one copy of the stored data from the group's first kept
// record, which every kept record of the group then points at, then each
// replaced record's file.
void rebuild_group(const bench_shape& s, const archive_plan& in, std::span<const size_t> group, archive_plan& p,
                   uint64_t& length) {
    const auto first_kept =
        std::find_if(group.begin(), group.end(), [&](size_t k) { return s.files[k].replacement == 0; });
    const uint64_t kept_at = length;
    if (first_kept != group.end()) append_piece(p, in.seed[*first_kept], in.cmp_size[*first_kept], length);
    for (const size_t k : group) {
        const uint64_t rep = s.files[k].replacement;
        if (rep == 0) {
            p.offset[k] = kept_at;
            continue;
        }
        p.offset[k] = length;
        p.cmp_size[k] = p.unc_size[k] = p.table_of[k] = rep;
        p.seed[k] = replacement_seed(k);
        append_piece(p, replacement_seed(k), rep, length);
    }
}

// What a rebuild makes of the archive `in` with the shape's replacement
// files, worked out from the format's rules alone: groups of equal offset
// and unc_size in ascending order, one copy per group from its first kept
// record, then the group's replaced records' files; each on a multiple of 16.
archive_plan rebuilt_plan(const bench_shape& s, const archive_plan& in) {
    const std::vector<size_t> order = group_order(in);
    archive_plan p = in;
    p.block.clear();
    uint64_t length = 0;
    for (std::span<const size_t> rest = order; !rest.empty();) {
        const std::span<const size_t> group = rest.first(group_length(rest, in));
        rebuild_group(s, in, group, p, length);
        rest = rest.subspan(group.size());
    }
    return p;
}

std::vector<vfs::file_record> file_records_of(const bench_shape& s, const archive_plan& plan) {
    std::vector<vfs::file_record> records(s.files.size());
    for (size_t k = 0; k < records.size(); ++k) {
        vfs::file_record& r = records[k];
        r.offset = plan.offset[k];
        r.cmp_size = plan.cmp_size[k];
        r.unc_size = plan.unc_size[k];
        r.crc = static_cast<uint32_t>(k * 40503u);
        r.file_id = static_cast<int32_t>(k);
        r.flags = static_cast<int32_t>(k % 3);
        r.folder_id = s.files[k].folder_id;
    }
    return records;
}

uint64_t block_size(const archive_plan& p) {
    uint64_t n = 0;
    for (const block_item& b : p.block) n += b.n;
    return n;
}

// The bytes of the chunk tables that follow the chunk-table block's size.
uint64_t chunk_tables_size(const bench_shape& s, const archive_plan& plan) {
    uint64_t tables = 0;
    for (const uint64_t size : plan.table_of) tables += chunk_table_bytes(size);
    if (tables > UINT32_MAX) throw std::runtime_error("the chunk tables of shape " + s.name + " are too large");
    return tables;
}

// The data block: stored data from the pattern, and between pieces zero
// bytes or 0xA5 (bytes other than zero, as another packer may leave).
void put_block(out_file& o, const archive_plan& plan, const pattern& pat) {
    const std::vector<std::byte> junk(64, std::byte{0xA5}), zeros(64);
    for (const block_item& b : plan.block) {
        if (b.what == block_item::kind::data)
            put_data(o, pat, b.seed, b.n);
        else
            put(o, (b.what == block_item::kind::junk ? junk : zeros).data(), static_cast<size_t>(b.n));
    }
}

// The chunk-table block: its size, then every record's table in file_id order.
void put_chunk_tables(out_file& o, const archive_plan& plan, uint64_t tables) {
    put_u32(o, static_cast<uint32_t>(tables));
    for (const uint64_t size : plan.table_of) put_chunk_table(o, size);
}

// The header block's length: its fixed fields, 28 bytes a folder record and
// 40 a file record, up to a multiple of 16.
uint64_t header_block_size(const bench_shape& s) {
    const uint64_t fields = 36 + 28 * uint64_t(s.folders.size()) + 40 * uint64_t(s.files.size());
    return align16(fields);
}

// The header block: magic, header_size 16, version 1, the folder records,
// the file records, the two positions, zero bytes up to a multiple of 16.
void put_header(out_file& o, const bench_shape& s, const archive_plan& plan, uint64_t chunk_table_offset,
                uint64_t dictionary_offset) {
    put(o, "VFS3", 4);
    put_u32(o, 16);
    put_u32(o, 1);
    const std::vector<vfs::folder_record> folders = folder_records_of(s);
    put_u32(o, static_cast<uint32_t>(folders.size()));
    for (const vfs::folder_record& f : folders)
        for (const int32_t v : {static_cast<int32_t>(f.crc), f.folder_id, f.parent_id, f.first_child, f.num_children,
                                f.unk0, f.num_files})
            put_i32(o, v);
    put_u32(o, static_cast<uint32_t>(s.files.size()));
    for (const vfs::file_record& r : file_records_of(s, plan)) {
        for (const uint64_t v : {r.offset, r.cmp_size, r.unc_size}) put_le(o, v, 8);
        for (const int32_t v : {static_cast<int32_t>(r.crc), r.file_id, r.flags, r.folder_id}) put_i32(o, v);
    }
    put_le(o, chunk_table_offset, 8);
    put_le(o, dictionary_offset, 8);
    const std::vector<std::byte> zeros(16);
    put(o, zeros.data(), static_cast<size_t>(header_block_size(s) - o.written));
}

// Writes the archive of a plan: header, data block, chunk tables in file_id
// order, the shape's names. Returns its size.
uint64_t write_archive(const bench_shape& s, const archive_plan& plan, const pattern& pat,
                       const std::filesystem::path& path) {
    const uint64_t tables = chunk_tables_size(s, plan);
    const uint64_t chunk_table_offset = header_block_size(s) + block_size(plan);
    const uint64_t dictionary_offset = chunk_table_offset + 4 + tables;

    out_file o;
    open_out(o, path);
    put_header(o, s, plan, chunk_table_offset, dictionary_offset);
    put_block(o, plan, pat);
    put_chunk_tables(o, plan, tables);
    put_names(o, s);
    const uint64_t size = o.written;
    close_out(o);
    return size;
}

}  // namespace

written_shape write_shape(const bench_shape& s, const std::filesystem::path& backup,
                          const std::filesystem::path& replacement_folder, const std::filesystem::path& expected) {
    archive_plan backup_plan = s.layout == data_layout::own ? own_plan(s) : foreign_plan(s);
    if (s.layout == data_layout::rebuilt) backup_plan = rebuilt_plan(s, backup_plan);
    const archive_plan expected_plan = rebuilt_plan(s, backup_plan);
    const pattern pat = make_pattern();
    written_shape w;
    w.backup_size = write_archive(s, backup_plan, pat, backup);
    w.expected_is_backup = expected_plan == backup_plan;
    w.expected_image_size = w.expected_is_backup ? w.backup_size : write_archive(s, expected_plan, pat, expected);
    write_replacements(s, pat, replacement_folder, w);
    // Stray files: a copy of the archive's tree one folder down, "mod/",
    // 100 files to a folder.
    for (uint64_t k = 0; k < s.stray_files; ++k) {
        const std::filesystem::path path =
            replacement_folder / "mod" / std::to_string(k / 100) / ("stray" + std::to_string(k) + ".bin");
        if (k % 100 == 0) std::filesystem::create_directories(path.parent_path());
        out_file r;
        open_out(r, path);
        put_data(r, pat, replacement_seed(k), 100);
        close_out(r);
    }
    return w;
}

}  // namespace vfs_bench
