// Structure-aware libFuzzer target. The input is not an archive but a small description
// of one: the options of the run, the answers waiting on standard input, and a list of
// entries (kind, name, mode, method, data, link target, flag bits and which header
// fields lie). The target builds a well-formed archive from it, so that mutations land
// in extraction, links, path mapping and the questions instead of in the header checks,
// and runs it as -t, as -p (or -c) and as an extraction into a scratch tree, once or
// twice over the same tree, with links planted in the tree beforehand if the
// description asks for them.
//
// The scratch tree sits at the bottom of a chain of sentinel directories:
//
//     $TMPDIR/vexil-struct.XXXXXX/s/s/.../s/{work,outside}
//
// Extraction runs in work; every other file and directory of the chain (outside and its
// contents, the sentinel files, the directories themselves) is recorded once and must be
// unchanged after each run: anything created, removed or changed there traps. Link
// targets and names are built from a small set of components with at most a few ".."
// each, so that an escape lands in the chain and not elsewhere on the machine (the
// fuzz script also runs the target with the rest of the file system read-only).
//
// The runs must also get the entries right. A consistent description (no lying field,
// nothing unsupported) tests with status 0 or 1; one with a lie the run can see (a local
// header that disagrees with the central one, a central size or CRC that does not fit
// the data, entries sharing data) tests with status 2 or more. -p prints exactly what
// each entry is owed (see expected_output): the data, nothing of a refused entry, no
// byte beyond a central size. The first extraction leaves each entry whose name needs no
// mapping and whose path no other entry contends for (see settled_entries) as described:
// data, link target, mode, owner and modification time, and nothing of a refused one;
// when every entry is such, its status is 0 or 1, or 2 and more for a lie. A second
// extraction over the first one's tree leaves the same (but for the times of directories,
// which only the run that makes one sets).
// VEXILSFX_FUZZ_DUMP=FILE writes the archive built from the (last) input to FILE.
//
// A description may end in bundle settings: a settings record in front of the ZIP data
// that this program's settings field points to as the packer would fill it in, with the
// records and the damage the description chooses. A damaged record (or one the field
// misses) ends every run with status 3 and nothing written; an intact one is shown by -s
// and steers the extraction (license question, verify-first, target or temporary
// directory, the command). The command is never started: the exec is replaced by
// stand_in_command, which checks what it was handed, may attack the temporary tree the
// way a hostile command would (links out of it, unreadable and deep directories, the
// tree moved away and a link in its place) and exits with the status chosen. The
// temporary directories are made in a directory of the chain, tmp, which must be empty
// after every run unless the run says it could not remove something (status not 0).
//
// Description layout (every read past the end of the input gives zero bytes):
//   o1  bits 0-1 overwrite (0 ask, 1 -o, 2 -n, 3 -oo), 2 -j, 3-4 text mode (-a, -aa),
//       5 -X, 6 -f, 7 -u
//   o2  bit 0 -L, 1 -V, 2 -C, 3 extract twice, 4 plant p -> ../outside,
//       5 plant q -> absolute outside, 6 plant a/b -> ../../outside, 7 -c instead of -p
//   o3  bits 0-1 quiet level, 2 include pattern, 3 exclude pattern, 4 stub in front,
//       5 offsets count the stub, 6 archive comment, 7 -u/-f compare against a newer tree
//   n   bits 0-3 entries (1 + n % 12); 7 swap the top directories for links to the
//       neighbour at the extraction's message number bits 4-6 (see swap_directories)
//   a   answers: a % 8 answer tokens (see put_answers)
//   patterns (when chosen), then n entries, each:
//       kind (0 file, 1 directory, 2 link), name, mode, method, time (2), flags, lies,
//       data (file), target (link)
//   settings (after the entries; a zero byte, as past the end of the input, is none):
//       see read_settings
// Names and targets: a head byte (bits 0-2 component count, 0 is the empty name;
// 3 absolute; 4 trailing "/"; 5 ";1" on the last component; 6 upper case) and one byte
// per component choosing from the table in put_component. Mode: bits 0-2 the Unix mode
// (see file_modes, dir_modes); 3 a DOS host (bits 4 and 7 its read-only and volume
// attributes), else 4 an NTFS host; 5 the owner also in the newer "Ux" block. Method:
// bit 7 LZMA (bits 2-4 the preset, 5-6 lc and lp); else bits 0-1 stored, deflated at
// level 1 + (bits 2-7) % 9, stored blocks, or fixed (bit 2: Huffman only) codes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <lzma.h>
#include <csignal>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "fileio.h"
#include "globals.h"
#include "message_check.h"
#include "process_.h"
#include "settings.h"
#include "vxconsts.h"
#include "zipformat.h"

namespace {

using Bytes = std::vector<unsigned char>;

// --- reading the description ---------------------------------------------------------

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint16_t word() {
        uint16_t lo = byte();
        return (uint16_t)(lo | (byte() << 8));
    }
};

// --- the scratch tree ----------------------------------------------------------------

constexpr int CHAIN_DEPTH = 8;  // sentinel directories above work
constexpr int MAX_DOTDOT = 3;   // ".." components in one generated name or target

char base_dir[256];
char work_dir[512];
char outside_dir[512];
char tmp_dir[512];  // TMPDIR of the runs
char archive_path[64];
int archive_fd = -1;
int answers_fd = -1;
int start_dir = -1;
const char* dump_path = nullptr;

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

int open_up(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    return 0;
}

// Removes everything below dir (dir itself stays), whatever modes the run left.
void empty_dir(const char* dir) {
    chmod(dir, 0700);
    nftw(dir, open_up, 16, FTW_PHYS);
    DIR* d = opendir(dir);
    if (!d) abort();
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        nftw(path.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
    }
    closedir(d);
}

// Empties dir however the run left it: directories without permissions inside others
// without permissions take a pass each.
void clear_dir(const char* dir) {
    for (int i = 0; i < 8; ++i) {
        empty_dir(dir);
        DIR* d = opendir(dir);
        if (!d) abort();
        int n = 0;
        while (struct dirent* e = readdir(d)) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
        if (n == 0) return;
    }
    abort();
}

// One line per file of the chain outside work: everything a write, a removal or a
// metadata change would touch. Access times are left out (reading moves them).
void snapshot(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        out.push_back(dir + " unreadable");
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string path = dir + "/" + n;
        if (path == work_dir || path == tmp_dir) continue;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            out.push_back(path + " vanished");
            continue;
        }
        char line[256];
        snprintf(line, sizeof line, " %o %u %u %lld %lld.%09ld %lld.%09ld %llu", (unsigned)st.st_mode,
                 (unsigned)st.st_uid, (unsigned)st.st_gid, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec, (unsigned long long)st.st_ino);
        std::string rec = path + line;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t k = readlink(path.c_str(), target, sizeof target);
            rec += " -> " + std::string(target, k > 0 ? (size_t)k : 0);
        }
        out.push_back(rec);
        if (S_ISDIR(st.st_mode)) snapshot(path, out);
    }
}

std::vector<std::string> reference;

void check_outside(const char* when) {
    std::vector<std::string> now;
    snapshot(base_dir, now);
    if (now == reference) return;
    // Say what changed before trapping, so that a reproducer explains itself.
    for (const std::string& s : now)
        if (std::find(reference.begin(), reference.end(), s) == reference.end())
            fprintf(stderr, "outside the tree after %s: now   %s\n", when, s.c_str());
    for (const std::string& s : reference)
        if (std::find(now.begin(), now.end(), s) == now.end())
            fprintf(stderr, "outside the tree after %s: was   %s\n", when, s.c_str());
    __builtin_trap();
}

// --- names and link targets ----------------------------------------------------------

struct NameState {
    int dotdots = 0;
    bool plain = true;  // the name is used as it is: no component that needs mapping
};

void put_component(Reader& in, std::string& s, NameState& st) {
    uint8_t c = in.byte();
    switch (c % 16) {
    case 0:
        if (st.dotdots < MAX_DOTDOT) {
            ++st.dotdots;
            st.plain = false;
            s += "..";
        } else {
            s += "a";
        }
        break;
    case 1:
        s += ".";
        st.plain = false;
        break;
    case 2: st.plain = false; break;  // empty component: "a//b"
    case 3: s += "a"; break;
    case 4: s += "b"; break;
    case 5: s += "lnk"; break;
    case 6: s += "p"; break;  // planted links
    case 7: s += "q"; break;
    case 8:
        s += "..;1";
        st.plain = false;
        break;
    case 9: {  // a deep path of one-letter directories
        int n = 1 + in.byte() % 64;
        for (int i = 0; i < n; ++i) s += i + 1 < n ? "d/" : "d";
        break;
    }
    case 10:
        s += std::string(200 + in.byte() % 120, 'n');
        st.plain = false;
        break;
    case 11: {  // raw bytes, never a separator
        st.plain = false;
        int n = in.byte() % 24;
        for (int i = 0; i < n; ++i) {
            uint8_t b = in.byte();
            s += (b == '/' || b == 0) ? '_' : (char)b;
        }
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "..") == 0) s += "_";
        break;
    }
    case 12:
        s += "x;2";
        st.plain = false;
        break;
    case 13: s += "A.TXT"; break;
    case 14: s += "outside"; break;
    default: s += "c"; break;
    }
}

// plain (when given) tells whether the name is used as it is, as a relative path.
std::string make_name(Reader& in, bool* plain = nullptr) {
    uint8_t head = in.byte();
    int count = head & 7;
    std::string s;
    NameState st;
    if (plain) *plain = count > 0 && !(head & 0x28) && st.plain;
    if (head & 0x08) s += "/";
    for (int i = 0; i < count; ++i) {
        if (i) s += "/";
        put_component(in, s, st);
    }
    if (count && (head & 0x20)) s += ";1";
    if (head & 0x40)
        for (char& ch : s)
            if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
    if (count && (head & 0x10)) s += "/";
    if (plain) *plain = *plain && st.plain;
    return s;
}

std::string make_target(Reader& in) {
    uint8_t head = in.byte();
    std::string s;
    if (head & 0x80) {
        // Long targets: the 4 KiB and 16 KiB limits and the reading back.
        size_t n = (size_t)(1 + in.byte()) * 128;
        for (size_t i = 0; i < n; ++i) s += (i % 64 == 63) ? '/' : 't';
        return s;
    }
    if (head & 0x08) s = (head & 0x40) ? std::string(outside_dir) + "/" : std::string(work_dir) + "/";
    int count = head & 7;
    NameState st;
    for (int i = 0; i < count; ++i) {
        if (i) s += "/";
        put_component(in, s, st);
    }
    if (head & 0x10) s += "/";
    return s;
}

// --- building the archive ------------------------------------------------------------

void put16(Bytes& b, unsigned v) {
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put_bytes(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes deflate_raw(const Bytes& data, int level, int strategy) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) abort();
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An LZMA entry's data: version, properties size, properties, then liblzma's raw stream.
Bytes lzma_member(const Bytes& data, unsigned preset, unsigned model) {
    lzma_options_lzma o;
    if (lzma_lzma_preset(&o, preset)) abort();
    o.lc = model == 1 ? 0 : model == 2 ? 4 : 3;
    o.lp = model == 3 ? 1 : 0;
    o.dict_size = 4096;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&z, filters) != LZMA_OK) abort();
    Bytes out = {9, 20, 5, 0, (unsigned char)((o.pb * 5 + o.lp) * 9 + o.lc)};
    for (int i = 0; i < 4; i++) out.push_back((unsigned char)(o.dict_size >> (8 * i)));
    size_t head = out.size();
    out.resize(head + data.size() + data.size() / 2 + 1024);
    z.next_in = data.data();
    z.avail_in = data.size();
    z.next_out = out.data() + head;
    z.avail_out = out.size() - head;
    if (lzma_code(&z, LZMA_FINISH) != LZMA_STREAM_END) abort();
    out.resize(head + z.total_out);
    lzma_end(&z);
    return out;
}

struct EntryDesc {
    int kind = 0;
    std::string name, local_name;
    Bytes data, payload;
    unsigned method = 0, local_method = 0;
    uint32_t crc = 0;
    unsigned version_made = 0x0314, version_needed = 20;
    unsigned flags = 0;
    unsigned dos_time = 0, dos_date = 0;
    uint32_t external = 0;
    unsigned internal = 0;
    Bytes local_extra, central_extra;
    uint8_t lies = 0;
    bool descriptor = false, descriptor_sig = false;
    unsigned unix_mode = 0;
    bool plain_name = false;  // the name is the path the entry gets, unmapped
    uint32_t mtime = 0;       // from the extended timestamp (when has_mtime)
    bool has_mtime = false;
    unsigned uid = 0, gid = 0;
    bool has_ids = false;
    bool ids_block_newer = false;
};

constexpr uint8_t LIE_LOCAL_METHOD = 0x01, LIE_LOCAL_CSIZE = 0x02, LIE_LOCAL_USIZE = 0x04, LIE_LOCAL_CRC = 0x08,
                  LIE_CENTRAL_CRC = 0x10, LIE_CENTRAL_USIZE = 0x20, LIE_LOCAL_NAME = 0x40, LIE_OVERLAP = 0x80;

const unsigned file_modes[8] = {0100644, 0100755, 0100600, 0100000, 0104755, 0102750, 0100777, 0100444};
const unsigned dir_modes[8] = {040755, 040700, 040000, 040555, 041777, 040311, 040777, 042755};

Bytes make_data(Reader& in) {
    Bytes d;
    uint8_t how = in.byte();
    switch (how & 3) {
    case 0: break;
    case 1: {
        unsigned n = in.byte();
        for (unsigned i = 0; i < n; ++i) d.push_back(in.byte());
        break;
    }
    case 2: {
        unsigned n = in.word() & 0x3FFF;
        for (unsigned i = 0; i < n && in.left; ++i) d.push_back(in.byte());
        break;
    }
    default: {
        // Generated text, large but cheap to describe: lines with CR LF, lone CRs and
        // a final ^Z for the text conversion.
        size_t n = (size_t)(1 + (how >> 2)) * 4096;
        static const char line[] = "line of text\r\nlone cr\rtab\tend\n";
        for (size_t i = 0; i < n; ++i) d.push_back((unsigned char)line[i % (sizeof line - 1)]);
        if (how & 0x80) d.push_back(0x1A);
        break;
    }
    }
    return d;
}

void read_entry(Reader& in, EntryDesc& e) {
    e.kind = in.byte() % 3;
    e.name = make_name(in, &e.plain_name);
    uint8_t mode = in.byte();
    uint8_t method = in.byte();
    e.dos_time = in.word();
    e.dos_date = in.word();
    uint8_t flags = in.byte();
    e.lies = in.byte();

    unsigned unix_mode;
    if (e.kind == 1) {
        unix_mode = dir_modes[mode & 7];
        if (e.name.empty() || e.name.back() != '/') e.name += "/";
    } else if (e.kind == 2) {
        unix_mode = 0120000 | 0777;
    } else {
        unix_mode = file_modes[mode & 7];
    }
    e.unix_mode = unix_mode;
    if (mode & 0x08) {
        // A DOS host: attributes only (read-only, directory, volume label from the high bits).
        e.version_made = 0x0014;
        e.external = (mode >> 4) & 0x19;
        if (e.kind == 1) e.external |= 0x10;
    } else {
        e.version_made = (mode & 0x10) ? 0x0B14 : 0x0314;  // NTFS or Unix
        e.external = (unix_mode << 16) | (e.kind == 1 ? 0x10 : 0);
    }

    if (e.kind == 0) e.data = make_data(in);
    if (e.kind == 2) {
        std::string t = make_target(in);
        e.data.assign(t.begin(), t.end());
    }

    e.crc = (uint32_t)crc32(0, e.data.data(), (uInt)e.data.size());
    if (method & 0x80) {
        // LZMA, with the end marker, at preset bits 2-4, lc and lp from bits 5-6.
        e.method = 14;
        e.version_needed = 63;
        e.flags |= 0x02;
        e.payload = lzma_member(e.data, (method >> 2) & 7, (method >> 5) & 3);
    } else {
        switch (method & 3) {
        // clang-format off
        case 0: e.method = 0; e.payload = e.data; break;
        case 1: e.method = 8; e.payload = deflate_raw(e.data, 1 + (method >> 2) % 9, Z_DEFAULT_STRATEGY); break;
        case 2: e.method = 8; e.payload = deflate_raw(e.data, 0, Z_DEFAULT_STRATEGY); break;
        default: e.method = 8; e.payload = deflate_raw(e.data, 6, (method & 4) ? Z_HUFFMAN_ONLY : Z_FIXED); break;
            // clang-format on
        }
    }
    e.local_method = e.method;

    if (flags & 0x01) {
        e.flags |= 0x08;
        e.descriptor = true;
        e.descriptor_sig = flags & 0x80;
    }
    if (flags & 0x02) e.flags |= 0x0800;
    if (flags & 0x04) e.internal = 1;
    if (flags & 0x08) e.flags |= 0x01;        // encrypted: unsupported
    if (flags & 0x40) e.version_needed = 64;  // a newer format: unsupported
    if (flags & 0x10) {
        // Extended timestamps in both headers (the central one carries the mtime only).
        uint32_t t = (uint32_t)in.word() << 16 | in.word();
        e.mtime = t;
        e.has_mtime = true;
        e.local_extra = {0x55, 0x54, 9, 0, 3};
        put32(e.local_extra, t);
        put32(e.local_extra, t + 1);
        e.central_extra = {0x55, 0x54, 5, 0, 3};
        put32(e.central_extra, t);
    }
    if (flags & 0x20) {
        // Owner and group for -X: a block of a kind the program does not read (32-bit
        // ids), the newer "Ux" block when mode bit 5 asks for it, and the older "UX" block
        // with times, which counts only when neither "UT" nor "Ux" came before it.
        unsigned uid = in.word(), gid = in.word();
        e.uid = uid;
        e.gid = gid;
        e.has_ids = true;
        Bytes ux = {0x75, 0x78, 0x0B, 0x00, 1, 4};
        put32(ux, uid);
        ux.push_back(4);
        put32(ux, gid);
        e.local_extra.insert(e.local_extra.end(), ux.begin(), ux.end());
        if (mode & 0x20) {
            Bytes newer = {0x55, 0x78, 0x04, 0x00};
            put16(newer, uid);
            put16(newer, gid);
            e.local_extra.insert(e.local_extra.end(), newer.begin(), newer.end());
            e.ids_block_newer = true;
        }
        Bytes old = {0x55, 0x58, 0x0C, 0x00};
        put32(old, 1000000000);
        put32(old, 1000000000);
        put16(old, uid);
        put16(old, gid);
        e.local_extra.insert(e.local_extra.end(), old.begin(), old.end());
    }
    e.local_name = e.name;
    if (e.lies & LIE_LOCAL_NAME) e.local_name = make_name(in);
}

bool is_consistent(const std::vector<EntryDesc>& entries) {
    for (const EntryDesc& e : entries) {
        if (e.lies) return false;
        if (e.flags & 0x01) return false;
        if (e.version_needed > 63) return false;
    }
    return true;
}

// Names that -p handles as plain files: no directory by its name, no DOS volume label.
bool plain_names(const std::vector<EntryDesc>& entries) {
    for (const EntryDesc& e : entries) {
        if (e.kind != 1 && !e.name.empty() && e.name.back() == '/') return false;
        if ((e.version_made >> 8) == 0 && (e.external & 0x08)) return false;
    }
    return true;
}

// The entry is read (it is supported) from the local header it was laid out with.
bool reads_own_header(const std::vector<EntryDesc>& entries, size_t i) {
    const EntryDesc& e = entries[i];
    if (e.flags & 0x01 || e.version_needed > 63) return false;
    return i == 0 || !(e.lies & LIE_OVERLAP);
}

// Lies that the run must notice: the local header disagreeing with the central one,
// sizes and CRCs that do not fit the data, entries sharing data.
bool has_detectable_lie(const std::vector<EntryDesc>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryDesc& e = entries[i];
        if (e.flags & 0x01 || e.version_needed > 63) continue;
        uint8_t l = e.lies;
        if (i > 0 && (l & LIE_OVERLAP)) {
            // An overlapping entry reads the local header that the entry before it was
            // laid out with, not its own. Only when that entry was read from there (it is
            // supported and does not overlap itself) is the header taken twice; otherwise
            // it is an unclaimed header, which may well agree with the central one.
            if (reads_own_header(entries, i - 1)) return true;
            continue;
        }
        l &= (uint8_t)~LIE_OVERLAP;  // the first entry has no entry before it to overlap
        if (e.descriptor) l &= (uint8_t) ~(LIE_LOCAL_CRC | LIE_LOCAL_CSIZE | LIE_LOCAL_USIZE);
        if (e.local_name == e.name) l &= (uint8_t)~LIE_LOCAL_NAME;
        if (l) return true;
    }
    return false;
}

// What the runs owe one entry: its bytes (the data of a file, the target of a link,
// nothing for a directory), nothing at all when it is refused, or unknown where the
// description leaves it open (unsupported entries, lying directories and links, an
// entry sharing the data of a lying one).
enum class Fate { UNKNOWN, REFUSED, WRITTEN };
struct Expected {
    Fate fate = Fate::UNKNOWN;
    Bytes data;
    bool lied = false;  // written, but with a lie in its central header: status 2
};

Expected expected_output(const std::vector<EntryDesc>& entries, size_t i) {
    const EntryDesc& e = entries[i];
    Expected x;
    if (e.flags & 0x01 || e.version_needed > 63) return x;
    uint8_t l = e.lies;
    if (i == 0) l &= (uint8_t)~LIE_OVERLAP;
    if (e.local_name == e.name) l &= (uint8_t)~LIE_LOCAL_NAME;
    if (!l) {
        x.fate = Fate::WRITTEN;
        x.data = e.data;
        return x;
    }
    if (e.kind != 0) return x;
    if (l & LIE_OVERLAP) {
        // It reads the local header of the entry before, which a clean entry before it
        // claimed.
        const EntryDesc& before = entries[i - 1];
        if (before.lies || before.flags & 0x01 || before.version_needed > 63) return x;
        x.fate = Fate::REFUSED;
        return x;
    }
    // Without a data descriptor the local header repeats the CRC and both sizes, so any
    // lie about them is a disagreement; so is a local method or name of its own.
    uint8_t local = LIE_LOCAL_METHOD | LIE_LOCAL_NAME;
    if (!e.descriptor) local |= LIE_LOCAL_CSIZE | LIE_LOCAL_USIZE | LIE_LOCAL_CRC | LIE_CENTRAL_CRC | LIE_CENTRAL_USIZE;
    if (l & local) {
        x.fate = Fate::REFUSED;
        return x;
    }
    // A descriptor's entry is written as its data come, up to its central size.
    x.fate = Fate::WRITTEN;
    x.data = e.data;
    x.lied = (l & (LIE_CENTRAL_CRC | LIE_CENTRAL_USIZE)) != 0;
    if (l & LIE_CENTRAL_USIZE) {
        size_t central = e.data.size() > 10 ? 10 : e.data.size() + 1;
        if (central < x.data.size()) x.data.resize(central);
    }
    return x;
}

// The file: stub bytes (when asked for), the settings record (when there is one), then
// the ZIP data, whose offsets count what stands in front of them when adjust is set.
Bytes build_archive(std::vector<EntryDesc>& entries, size_t stub, const Bytes& settings, bool adjust,
                    const std::string& comment) {
    Bytes zip;
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < entries.size(); ++i) {
        EntryDesc& e = entries[i];
        offsets.push_back((uint32_t)zip.size());
        uint32_t csize = (uint32_t)e.payload.size(), usize = (uint32_t)e.data.size(), crc = e.crc;
        unsigned method = e.local_method;
        if (e.lies & LIE_LOCAL_METHOD) method = method == 8 ? 0 : 8;
        if (e.lies & LIE_LOCAL_CSIZE) csize = csize > 16 ? csize / 2 : csize + 7;
        if (e.lies & LIE_LOCAL_USIZE) usize = usize > 16 ? usize / 3 : usize + 100;
        if (e.lies & LIE_LOCAL_CRC) crc ^= 0x5A5A0001;
        if (e.descriptor) crc = csize = usize = 0;
        put32(zip, 0x04034B50);
        put16(zip, e.version_needed);
        put16(zip, e.flags);
        put16(zip, method);
        put16(zip, e.dos_time);
        put16(zip, e.dos_date);
        put32(zip, crc);
        put32(zip, csize);
        put32(zip, usize);
        put16(zip, (unsigned)std::min<size_t>(e.local_name.size(), 0xFFFF));
        put16(zip, (unsigned)e.local_extra.size());
        put_bytes(zip, e.local_name.substr(0, 0xFFFF));
        zip.insert(zip.end(), e.local_extra.begin(), e.local_extra.end());
        zip.insert(zip.end(), e.payload.begin(), e.payload.end());
        if (e.descriptor) {
            if (e.descriptor_sig) put32(zip, 0x08074B50);
            put32(zip, e.crc);
            put32(zip, (uint32_t)e.payload.size());
            put32(zip, (uint32_t)e.data.size());
        }
    }
    uint32_t base = adjust ? (uint32_t)(stub + settings.size()) : 0;
    uint32_t cd_start = (uint32_t)zip.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryDesc& e = entries[i];
        uint32_t crc = e.crc, usize = (uint32_t)e.data.size();
        if (e.lies & LIE_CENTRAL_CRC) crc = ~crc;
        if (e.lies & LIE_CENTRAL_USIZE) usize = usize > 10 ? 10 : usize + 1;
        uint32_t off = offsets[i];
        if ((e.lies & LIE_OVERLAP) && i > 0) off = offsets[i - 1];
        put32(zip, 0x02014B50);
        put16(zip, e.version_made);
        put16(zip, e.version_needed);
        put16(zip, e.flags);
        put16(zip, e.method);
        put16(zip, e.dos_time);
        put16(zip, e.dos_date);
        put32(zip, crc);
        put32(zip, (uint32_t)e.payload.size());
        put32(zip, usize);
        put16(zip, (unsigned)std::min<size_t>(e.name.size(), 0xFFFF));
        put16(zip, (unsigned)e.central_extra.size());
        put16(zip, 0);
        put16(zip, 0);
        put16(zip, e.internal);
        put32(zip, e.external);
        put32(zip, off + base);
        put_bytes(zip, e.name.substr(0, 0xFFFF));
        zip.insert(zip.end(), e.central_extra.begin(), e.central_extra.end());
    }
    uint32_t cd_size = (uint32_t)zip.size() - cd_start;
    put32(zip, 0x06054B50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, (unsigned)entries.size());
    put16(zip, (unsigned)entries.size());
    put32(zip, cd_size);
    put32(zip, cd_start + base);
    put16(zip, (unsigned)comment.size());
    put_bytes(zip, comment);

    Bytes file;
    for (size_t i = 0; i < stub; ++i) file.push_back(i < 4 ? "\177ELF"[i] : (unsigned char)i);
    file.insert(file.end(), settings.begin(), settings.end());
    file.insert(file.end(), zip.begin(), zip.end());
    return file;
}

// The answers waiting on standard input for the overwrite and write-error questions.
std::string make_answers(Reader& in, int count, bool& renames) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        uint8_t a = in.byte();
        switch (a % 8) {
        case 0: s += "y\n"; break;
        case 1: s += "n\n"; break;
        case 2: s += "A\n"; break;
        case 3: s += "N\n"; break;
        case 4: s += std::string(1 + (a >> 3), 'n') + "A\n"; break;  // longer than the answer buffer
        case 5:
            s += "r\n" + make_name(in) + "\n";
            renames = true;
            break;  // rename, then the new name
        case 6: s += "\n"; break;
        default:
            s += "r\n" + std::string(1100, 'r') + "\n";
            renames = true;
            break;
        }
    }
    return s;
}

// --- bundle settings -----------------------------------------------------------------

// What a description's settings are and what the runs owe them.
//   s0  bit 0 settings; bits 1-4 damage to the envelope (see Damage); 5 the answer to the
//       license question is "y" (else "n"); 6 -y; 7 the command attacks the temporary tree
//   s1  bits 0-2 records; 3-7 the command's exit status (see command_statuses)
//   s2  the attacks (see stand_in_command), s3 the depth of the deep directory / 6
//   then each record: a byte, bits 0-2 its kind (target, temporary directory, command,
//   license, verify, an unknown tag, the last tag again, a header that runs past the
//   end), bit 3 a value its tag does not take; then its value's description.
enum Damage : unsigned {
    INTACT,
    FIELD_CRC,          // the field's CRC is not the body's
    FIELD_LONGER,       // the field's length one more than the record's
    FIELD_LENGTH_ZERO,  // a length of 0 with an offset
    FIELD_TOO_LONG,     // a length beyond any record's
    FIELD_PAST_END,     // an offset past the end of the file
    FIELD_INTO_ZIP,     // an offset inside the ZIP data
    TRAILER_LENGTH,     // the trailer's length differs from the field's
    BODY_FLIPPED,       // a byte of the body changed after the CRCs were taken
    TRAILER_VERSION,    // another version
    TRAILER_RESERVED,   // a reserved field not zero
    TRAILER_MAGIC,      // another magic
    FILE_CUT,           // the record's end lies past the end of the file
    FIELD_EMPTY,        // a record, but the field is zero: no settings at all
    DAMAGE_KINDS
};

const int command_statuses[8] = {0, 0, 0, 1, 2, 12, 80, 255};

struct SettingsDesc {
    bool present = false;  // the field is filled in
    bool valid = true;     // no settings, or a record the packer writes with values it takes
    unsigned damage = INTACT;
    bool answer_yes = false, accept = false, attack = false;
    int status = 0;       // the command's exit status
    uint8_t attacks = 0;  // see stand_in_command
    int depth = 0;        // of the deep directory
    Bytes record;         // body and trailer
    uint64_t at = 0;      // the field's numbers
    uint32_t length = 0, crc = 0;
    bool target = false, temp = false, license = false, verify = false;
    std::string target_dir;
    std::vector<std::string> command;  // its arguments, none when there is no command
};

void put_record(Bytes& body, unsigned tag, const Bytes& value) {
    put16(body, tag);
    put32(body, (uint32_t)value.size());
    body.insert(body.end(), value.begin(), value.end());
}

// Whether the stub takes this as a default target: relative, not empty, no NUL, no ".."
// component, no longer than a name.
bool target_taken(const Bytes& v) {
    if (v.empty() || v.size() > (size_t)NAME_MAX_LEN || v[0] == '/') return false;
    if (std::find(v.begin(), v.end(), 0) != v.end()) return false;
    std::string t(v.begin(), v.end());
    for (size_t at = 0; at <= t.size();) {
        size_t end = t.find('/', at);
        if (end == std::string::npos) end = t.size();
        if (t.compare(at, end - at, "..") == 0 && end - at == 2) return false;
        at = end + 1;
    }
    return true;
}

std::string command_argument(Reader& in) {
    uint8_t k = in.byte();
    switch (k % 6) {
    case 0: return "./setup";
    case 1: return "--prefix=/opt/x";
    case 2: return "two words";
    case 3: return std::string(1000 + (k >> 3) * 40, 'x');  // past the 1,023 bytes of a name
    case 4:
        return "\x1b[2J\x9b"
               "1m\xc2\x9b\r";
    default: return make_name(in);
    }
}

// Reads the settings and lays out the record; d.valid says whether the stub must take it.
void read_settings(Reader& in, SettingsDesc& d) {
    uint8_t s0 = in.byte();
    if (!(s0 & 1)) return;
    d.present = true;
    d.damage = ((s0 >> 1) & 15) % DAMAGE_KINDS;
    d.answer_yes = s0 & 0x20;
    d.accept = s0 & 0x40;
    d.attack = s0 & 0x80;
    uint8_t s1 = in.byte();
    int records = s1 & 7;
    d.status = command_statuses[(s1 >> 3) & 7];
    d.attacks = in.byte();
    d.depth = 1 + in.byte() * 6;

    Bytes body;
    bool ok = true;
    unsigned seen = 0, last = TAG_VERIFY;
    for (int r = 0; r < records; ++r) {
        uint8_t kind = in.byte();
        bool odd = kind & 0x08;
        unsigned tag;
        switch (kind & 7) {
        case 0: tag = TAG_TARGET; break;
        case 1: tag = TAG_TEMPDIR; break;
        case 2: tag = TAG_COMMAND; break;
        case 3: tag = TAG_LICENSE; break;
        case 4: tag = TAG_VERIFY; break;
        case 5: {
            static const unsigned unknown[4] = {0, TAG_LAST + 1, 0xFFFF, 0x0100 | TAG_TARGET};
            tag = unknown[in.byte() & 3];
            put_record(body, tag, Bytes(in.byte() & 7, 'u'));
            ok = false;
            continue;
        }
        case 6: tag = last; break;
        default: {
            // A header whose length claims more than the body holds.
            put16(body, TAG_LICENSE);
            put32(body, 64 + in.byte());
            body.push_back('x');
            ok = false;
            r = records;  // nothing may follow it
            continue;
        }
        }
        if (seen & (1u << tag)) ok = false;
        seen |= 1u << tag;
        last = tag;
        Bytes v;
        switch (tag) {
        case TAG_TARGET: {
            std::string t = make_name(in);
            // An absolute target is taken as it is, and would be written outside the
            // scratch tree: made relative here.
            if (!t.empty() && t[0] == '/') t.insert(0, ".");
            v.assign(t.begin(), t.end());
            if (odd) v.insert(v.begin() + (long)(v.size() / 2), 0);
            if (target_taken(v)) {
                d.target = true;
                d.target_dir = t;
            } else {
                ok = false;
            }
            break;
        }
        case TAG_COMMAND: {
            int args = 1 + in.byte() % 4;
            for (int a = 0; a < args; ++a) {
                std::string arg = command_argument(in);
                d.command.push_back(arg);
                v.insert(v.end(), arg.begin(), arg.end());
                v.push_back(0);
            }
            if (odd) {
                // No NUL at the end, or an empty first argument.
                if (in.byte() & 1)
                    v.pop_back();
                else
                    v.insert(v.begin(), 0);
                ok = false;
            }
            // An argument that is not the empty string can still be empty after all.
            if (v.empty() || v[0] == 0) ok = false;
            break;
        }
        case TAG_LICENSE:
            v = make_data(in);
            d.license = true;
            break;
        default:
            if (odd) {
                v.push_back(in.byte());
                ok = false;
            }
            (tag == TAG_TEMPDIR ? d.temp : d.verify) = true;
            break;
        }
        put_record(body, tag, v);
    }
    if (d.target && d.temp) ok = false;
    if (!ok) d.command.clear();

    d.length = (uint32_t)body.size();
    d.crc = (uint32_t)crc32(0, body.data(), (uInt)body.size());
    uint32_t trailer_length = d.length, trailer_crc = d.crc;
    unsigned version = 1, reserved = 0;
    const char* magic = "VXSFXSET";
    switch (d.damage) {
    case FIELD_CRC: d.crc ^= 0x80000000u; break;
    case FIELD_LONGER: ++d.length; break;
    case FIELD_LENGTH_ZERO: d.length = 0; break;
    case FIELD_TOO_LONG: d.length = SET_BODY_MAX + 1 + in.byte(); break;
    case TRAILER_LENGTH: trailer_length += 1 + in.byte(); break;
    case TRAILER_VERSION: version = 2; break;
    case TRAILER_RESERVED: reserved = 1u << (in.byte() & 15); break;
    case TRAILER_MAGIC: magic = "VXSFXSE7"; break;
    default: break;
    }
    d.record = body;
    put32(d.record, trailer_length);
    put32(d.record, trailer_crc);
    put16(d.record, version);
    put16(d.record, reserved);
    put_bytes(d.record, magic);
    if (d.damage == BODY_FLIPPED) {
        if (body.empty())
            d.crc = 1;  // the CRC of nothing is 0
        else
            d.record[in.word() % body.size()] ^= 0x01;
    }
    // An empty body is no record the packer writes: the stub refuses a length of 0.
    if (body.empty() || body.size() > SET_BODY_MAX) ok = false;
    d.valid = ok && d.damage == INTACT;
    if (d.damage == FIELD_EMPTY) {
        d.present = false;
        d.valid = true;
        d.target = d.temp = d.license = d.verify = false;
        d.command.clear();
    }
    if (!d.valid) d.target = d.temp = d.license = d.verify = false;
}

// Points the program's settings field to the record at offset at of a file of size
// bytes (or empties it). Numbers that all come out zero are no settings.
void fill_field(SettingsDesc& d, size_t at, size_t size, size_t zip_at) {
    unsigned char f[SET_FIELD_SIZE - SET_FIELD_MARKER_SIZE] = {};
    if (d.present) {
        uint64_t where = at;
        if (d.damage == FIELD_PAST_END) where = size + 1 + (uint64_t)d.depth;
        if (d.damage == FIELD_INTO_ZIP) where = zip_at + 30;
        if (d.damage == FILE_CUT) where = size - (d.record.size() > 8 ? 8 : d.record.size() / 2);
        Bytes b;
        put32(b, (uint32_t)where);
        put32(b, (uint32_t)(where >> 32));
        put32(b, d.length);
        put32(b, d.crc);
        memcpy(f, b.data(), sizeof f);
        if (where == 0 && d.length == 0 && d.crc == 0) {
            d.present = false;
            d.valid = true;
            d.command.clear();
        }
    }
    for (unsigned i = 0; i < sizeof f; ++i) settings_field[SET_FIELD_MARKER_SIZE + i] = f[i];
}

// --- the command's stand-in ------------------------------------------------------------

// What the stand-in saw, in memory it shares with the fuzzer's process.
struct CommandReport {
    int ran;
    char wrong[1024];  // what was wrong with what it was handed, or ""
};
CommandReport* command_report;
const SettingsDesc* current_settings;
char real_work[4096], real_tmp[4096];
bool exact_target_dir = false;  // the target directory is where its name says

void make_deep(int levels) {
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        mkdirat(fd, "d", 0700);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(fd);
        fd = next;
    }
    if (fd >= 0) {
        int f = openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (f >= 0) close(f);
        close(fd);
    }
}

void make_file(const char* path, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    if (write(fd, "x\n", 2) != 2) {
    }
    fchmod(fd, mode);
    close(fd);
}

// Attacks on the temporary tree, by bits of d.attacks:
//   0 links to the neighbour (absolute and relative), and one inside a directory
//   1 directories without any permission, with contents
//   2 a deep directory (d.depth levels, past the usual limit of open descriptors)
//   3 a fifo and a file of mode 0
//   4 the temporary directory itself without any permission
//   5 the temporary directory moved aside and a link to the neighbour in its place
//   6 many files (more than one buffer of directory entries)
void attack(const SettingsDesc& d, const char* cwd) {
    uint8_t a = d.attacks;
    if (a & 0x01) {
        symlink(outside_dir, "out");
        symlink("../../outside", "rel");
        mkdir("sub", 0700);
        symlink(outside_dir, "sub/out");
    }
    if (a & 0x02) {
        mkdir("locked", 0700);
        mkdir("locked/inner", 0700);
        make_file("locked/inner/f", 0644);
        make_file("locked/g", 0644);
        chmod("locked/inner", 0);
        chmod("locked", 0);
    }
    if (a & 0x04) make_deep(d.depth);
    if (a & 0x08) {
        mkfifo("fifo", 0600);
        make_file("mode0", 0);
    }
    if (a & 0x40)
        for (int i = 0; i < 600; ++i) {
            char n[32];
            snprintf(n, sizeof n, "many-%03d-%s", i, "padding-padding-padding");
            make_file(n, 0644);
        }
    if (a & 0x10) chmod(".", 0);
    if (a & 0x20) {
        std::string aside = std::string(tmp_dir) + "/moved";
        if (rename(cwd, aside.c_str()) == 0) symlink(outside_dir, cwd);
    }
}

void wrong(const char* what, const std::string& detail) {
    snprintf(command_report->wrong, sizeof command_report->wrong, "%s: %.900s", what, detail.c_str());
}

}  // namespace

// Runs in the child in place of the exec: checks the arguments, the directory and the
// environment it was handed, attacks the temporary tree when asked to, and exits with the
// status chosen.
extern "C" void vexilsfx_fuzz_exec(char** argv, char** env) {
    const SettingsDesc& d = *current_settings;
    ++command_report->ran;
    size_t n = 0;
    while (argv[n]) ++n;
    if (n != d.command.size()) wrong("arguments", std::to_string(n) + " not " + std::to_string(d.command.size()));
    for (size_t i = 0; i < n && i < d.command.size(); ++i)
        if (d.command[i] != argv[i]) wrong("argument", argv[i]);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        wrong("no working directory", strerror(errno));
        _exit(d.status);
    }
    const char* target = nullptr;
    for (size_t i = 0; env[i]; ++i)
        if (strncmp(env[i], "VEXILSFX_TARGET=", 16) == 0) target = env[i] + 16;
    if (!target || strcmp(target, cwd) != 0) wrong("VEXILSFX_TARGET is not the directory", target ? target : "(none)");
    std::string tmp = std::string(real_tmp) + "/vexilsfx.";
    if (d.temp) {
        if (strncmp(cwd, tmp.c_str(), tmp.size()) != 0 || strchr(cwd + tmp.size(), '/'))
            wrong("not in a temporary directory", cwd);
        struct stat st;
        if (lstat(".", &st) != 0 || (st.st_mode & 07777) != 0700 || st.st_uid != geteuid())
            wrong("a temporary directory not the run's own", cwd);
        if (d.attack) attack(d, cwd);
    } else if (d.target && exact_target_dir) {
        char want[4096];
        std::string path = std::string(real_work) + "/" + d.target_dir;
        if (!realpath(path.c_str(), want) || strcmp(want, cwd) != 0) wrong("not in the target directory", cwd);
    } else if (!d.target && strcmp(cwd, real_work) != 0) {
        wrong("not in the current directory", cwd);
    }
    _exit(d.status);
}

namespace {

// --- the runs ------------------------------------------------------------------------

// The message sink: checks that each message and each piece of data lies inside its
// buffer (see message_check.h).
// With capturing on, what -p sends to standard output is kept (data come without flags).
bool capturing = false;
Bytes captured;

// Someone else who can write the tree, racing the run: at the chosen message of an
// extraction, every directory the run has made at the top of the tree (a, b, c, d) is moved
// aside and a link to the neighbour takes its place. Whatever the run still does to those
// names (the directory attributes set at its end, entries below them) must not follow.
int swap_at = -1;
int messages_seen = 0;

void swap_directories() {
    for (const char* n : {"a", "b", "c", "d"}) {
        std::string path = std::string(work_dir) + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string aside = std::string(work_dir) + "/.moved-" + n;
        if (rename(path.c_str(), aside.c_str()) == 0) symlink("../outside", path.c_str());
    }
}

int check_message(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    if (capturing && flags == 0) captured.insert(captured.end(), buf, buf + size);
    if (swap_at >= 0 && messages_seen++ == swap_at) swap_directories();
    message_check::check(pG, buf, size, flags);
    return 0;
}

void no_pause(Globals*, const char*, int) {}

struct Options {
    uint8_t o1 = 0, o2 = 0, o3 = 0;
    int swap_at = -1;  // the message of an extraction at which directories become links
    std::string include, exclude;
    std::string answers;
    bool renames = false;  // an answer renames an entry
};

char* include_list[2];
char* exclude_list[2];
std::string include_store, exclude_store;

void load_answers(const std::string& answers) {
    if (ftruncate(answers_fd, 0) != 0) abort();
    if (!answers.empty() && pwrite(answers_fd, answers.data(), answers.size(), 0) != (ssize_t)answers.size()) abort();
    // Drop whatever the last run left in the stream's buffer and start over. A seek to a
    // position inside the buffer would keep it (the C library then hands out the last
    // input's answers): flushing an input stream discards it.
    fflush(stdin);
    clearerr(stdin);
    if (lseek(0, 0, SEEK_SET) != 0 || fseek(stdin, 0, SEEK_SET) != 0) abort();
}

enum Mode { TEST, PRINT, EXTRACT, SHOW };

int run(Mode mode, const Options& o) {
    free(G.extra_field);
    G.extra_field = nullptr;
    globalsCtor();
    // One process: entries side by side would fork the fuzzer.
    G.jobs = 1;
    G.message_fn = check_message;
    G.pause_fn = no_pause;
    G.archive_path = archive_path;
    G.comment_pause = 0;
    G.paging = 0;
    // Settings come only from the field: without them no command is run and no license
    // question asked, should a run find some all the same. With them, the command is the
    // stand-in's, and the license is asked unless the description gives -y.
    const SettingsDesc& d = *current_settings;
    G.no_command = !d.present;
    G.accept_license = !d.present || d.accept;

    G.include_patterns = fnames;
    G.exclude_patterns = fnames + 1;
    G.all_entries = 1;
    if (!o.include.empty()) {
        include_store = o.include;
        include_list[0] = include_store.data();
        include_list[1] = nullptr;
        G.include_patterns = include_list;
        G.include_count = 1;
        G.all_entries = 0;
    }
    if (!o.exclude.empty()) {
        // "-x pattern" alone: every entry but those.
        exclude_store = o.exclude;
        exclude_list[0] = exclude_store.data();
        exclude_list[1] = nullptr;
        G.exclude_patterns = exclude_list;
        G.exclude_count = 1;
        G.all_entries = 0;
    }
    G.quiet = o.o3 & 3;
    G.text_mode = (o.o1 >> 3) & 3;
    if (G.text_mode == 3) G.text_mode = 2;
    G.lowercase_names = o.o2 & 1;
    G.keep_versions = (o.o2 >> 1) & 1;
    G.match_nocase = (o.o2 >> 2) & 1;

    load_answers(o.answers);
    int rc;
    switch (mode) {
    case TEST:
        G.test_only = 1;
        rc = process_zipfiles();
        break;
    case SHOW:
        G.show_settings = 1;
        rc = process_zipfiles();
        break;
    case PRINT:
        G.to_stdout = 1;
        if (!(o.o2 & 0x80)) G.quiet += 999;  // -p; -c keeps the progress lines
        rc = process_zipfiles();
        break;
    default:
        switch (o.o1 & 3) {
        case 1: G.always_overwrite = 1; break;
        case 2: G.never_overwrite = 1; break;
        case 3: G.always_overwrite = 2; break;
        default: break;
        }
        G.junk_paths = (o.o1 >> 2) & 1;
        G.restore_owner = (o.o1 >> 5) & 1;
        if (o.o1 & 0x40) G.freshen = G.update = 1;
        if (o.o1 & 0x80) G.update = 1;
        if (chdir(work_dir) != 0) abort();
        messages_seen = 0;
        swap_at = o.swap_at;
        rc = process_zipfiles();
        swap_at = -1;
        if (fchdir(start_dir) != 0) abort();
        break;
    }
    if (G.archive_fd > 2 && G.archive_fd != archive_fd && G.archive_fd != answers_fd &&
        fcntl(G.archive_fd, F_GETFD) != -1)
        close(G.archive_fd);
    free(G.extra_field);
    G.extra_field = nullptr;
    return rc;
}

// The path an entry of a plain name gets: its name without the trailing "/".
std::string path_of(const EntryDesc& e) {
    std::string p = e.name;
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// The components a name could be written under once mapped, lower-cased and without a
// version suffix: all of them, split at "/" and at "\\" (a DOS host's separator). wild
// says a byte the code-page conversion could turn into anything.
void name_components(const std::string& name, std::vector<std::string>& out, bool& wild) {
    for (char sep : {'/', '\\'}) {
        size_t at = 0;
        while (at <= name.size()) {
            size_t end = name.find_first_of(sep == '/' ? "/" : "/\\", at);
            if (end == std::string::npos) end = name.size();
            std::string c = name.substr(at, end - at);
            // The mapping drops control characters ("b\x01" is written as "b"); after
            // 0x16 it keeps them.
            std::string kept;
            for (char& ch : c) {
                if ((unsigned char)ch >= 0x80 || ch == 0x16) wild = true;
                if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
                if ((unsigned char)ch >= 0x20) kept += ch;
            }
            for (const std::string& k : {c, kept}) {
                out.push_back(k);
                size_t v = k.find(';');
                if (v != std::string::npos) out.push_back(k.substr(0, v));
            }
            at = end + 1;
        }
    }
}

bool same_top(const std::string& top, const std::vector<std::string>& comps) {
    std::string t = top;
    for (char& ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return std::find(comps.begin(), comps.end(), t) != comps.end();
}

// The entries whose extraction into an empty tree has one right result, whatever the
// others do: a name used as it is, no other entry that could take its path or a path
// above or below it (other than a directory above it), no planted or swapped name at its
// top. Descriptions with patterns, -j or a rename answer have none.
std::vector<bool> settled_entries(const Options& o, const std::vector<EntryDesc>& entries) {
    size_t n = entries.size();
    std::vector<bool> settled(n, false);
    if (!o.include.empty() || !o.exclude.empty() || (o.o1 & 0x04) || ((o.o1 & 3) == 0 && o.renames)) return settled;
    std::vector<std::string> taken;  // top components of planted and swapped names
    if (o.o2 & 0x10) taken.push_back("p");
    if (o.o2 & 0x20) taken.push_back("q");
    if (o.o2 & 0x40) taken.push_back("a");
    if (o.o3 & 0x80) taken.insert(taken.end(), {"a.txt", "b", "c", "lnk"});
    if (o.swap_at >= 0) taken.insert(taken.end(), {"a", "b", "c", "d"});
    // Entries whose own name is used as it is, and the components the others could take.
    std::vector<bool> plain(n);
    std::vector<std::vector<std::string>> comps(n);
    std::vector<bool> wild(n, false);
    for (size_t i = 0; i < n; ++i) {
        const EntryDesc& e = entries[i];
        bool dos = (e.version_made >> 8) == 0;
        bool label = dos && (e.external & 0x08);
        bool slash = e.kind != 1 && !e.name.empty() && e.name.back() == '/';
        plain[i] = e.plain_name && !label && !slash && !(e.flags & 0x01) && e.version_needed <= 63 &&
                   e.name.size() <= (size_t)NAME_MAX_LEN && !(dos && (o.o2 & 1));
        bool w = false;
        name_components(e.name, comps[i], w);
        if (e.lies & LIE_LOCAL_NAME) name_components(e.local_name, comps[i], w);
        wild[i] = w;
    }
    auto below = [](const std::string& a, const std::string& b) {  // b lies below a
        return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
    };
    for (size_t i = 0; i < n; ++i) {
        if (!plain[i]) continue;
        std::string path = path_of(entries[i]);
        std::string top = path.substr(0, path.find('/'));
        std::vector<std::string> top_only = {top};
        bool ok = !same_top(top, taken);
        for (size_t j = 0; ok && j < n; ++j) {
            if (j == i) continue;
            if (!plain[j]) {
                if (wild[j] || same_top(top, comps[j])) ok = false;
                continue;
            }
            std::string other = path_of(entries[j]);
            if (other == path) ok = false;
            if (below(path, other) && entries[i].kind != 1) ok = false;
            if (below(other, path) && entries[j].kind != 1) ok = false;
        }
        settled[i] = ok;
    }
    return settled;
}

// A description whose extraction has one right status as well: every entry settled, and
// no option that skips or converts entries.
bool whole_layout(const Options& o, const std::vector<EntryDesc>& entries, const std::vector<bool>& settled) {
    if (!plain_names(entries) || o.swap_at >= 0) return false;
    // -a/-aa, -f; -L; planted links; an existing newer tree.
    if ((o.o1 & 0x58) || (o.o2 & 0x71) || (o.o3 & 0x80)) return false;
    return std::find(settled.begin(), settled.end(), false) == settled.end();
}

bool file_holds(const std::string& path, const Bytes& data) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    Bytes got(data.size() + 1);
    size_t n = 0;
    for (;;) {
        ssize_t k = read(fd, got.data() + n, got.size() - n);
        if (k <= 0) break;
        n += (size_t)k;
        if (n == got.size()) break;
    }
    close(fd);
    return n == data.size() && std::equal(data.begin(), data.end(), got.begin());
}

// Checks the tree an exact extraction left: each entry under its path, with its data,
// its link target, its mode (from a Unix host), its owner (-X, as root) and the
// modification time of its extended timestamp. Links from other hosts and links with an
// empty target stay files that hold the target; a target too long to make leaves nothing.
// A refused entry leaves nothing; a lying one that is written has just the bytes it is owed.
void check_extraction(const Options& o, const std::vector<EntryDesc>& entries, int rc, bool again) {
    std::vector<bool> settled = settled_entries(o, entries);
    bool bad = false;
    if (whole_layout(o, entries, settled)) {
        bool lie = has_detectable_lie(entries);
        bad = lie ? rc < RC_ERROR : rc > RC_WARNING;
        if (bad) fprintf(stderr, "an exact extraction ended with status %d\n", rc);
    }
    int text = (o.o1 >> 3) & 3;
    bool freshen = o.o1 & 0x40;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!settled[i]) continue;
        const EntryDesc& e = entries[i];
        Expected x = expected_output(entries, i);
        if (x.fate == Fate::UNKNOWN || (freshen && e.kind == 1)) continue;
        // -f makes nothing that is not there already.
        if (freshen) x.fate = Fate::REFUSED;
        // Text conversion changes the data of text entries (-a) or of all (-aa).
        bool converted = text >= 2 || (text == 1 && e.internal == 1);
        std::string path = std::string(work_dir) + "/" + path_of(e);
        bool unix_host = (e.version_made >> 8) == 3;
        struct stat st;
        const char* wrong = nullptr;
        bool there = lstat(path.c_str(), &st) == 0;
        if (x.fate == Fate::REFUSED || x.lied) {
            if (x.fate == Fate::REFUSED && there) wrong = "was written, though refused";
            if (x.fate == Fate::WRITTEN &&
                (!there || !S_ISREG(st.st_mode) || (!converted && !file_holds(path, x.data))))
                wrong = "does not hold the bytes it was owed";
            if (wrong) {
                fprintf(stderr, "an exact extraction: %s %s\n", path_of(e).c_str(), wrong);
                bad = true;
            }
            continue;
        }
        const bool unmade_link = e.kind == 2 && unix_host && !converted && e.data.size() > (size_t)LINK_MAX_LEN;
        if (unmade_link) {
            if (there) wrong = "was left, though its link cannot be made";
        } else if (!there) {
            wrong = "is missing";
        } else if (e.kind == 1) {
            if (!S_ISDIR(st.st_mode)) wrong = "is not a directory";
        } else if (e.kind == 2 && converted) {
            // Whether a converted target is still made as a link is left open.
        } else if (e.kind == 2 && unix_host && !e.data.empty() && e.data.size() <= (size_t)LINK_MAX_LEN) {
            char target[LINK_MAX_LEN + 2];
            ssize_t k = readlink(path.c_str(), target, sizeof target);
            if (!S_ISLNK(st.st_mode) || k != (ssize_t)e.data.size() ||
                memcmp(target, e.data.data(), e.data.size()) != 0)
                wrong = "is not the link";
        } else if (!S_ISREG(st.st_mode) || (!converted && !file_holds(path, e.data))) {
            wrong = "does not hold the entry's data";
        }
        // A directory that an entry before its own made on the way (for a name below it)
        // already existed when its entry came: that entry leaves its attributes alone.
        bool made_before = false;
        for (size_t j = 0; e.kind == 1 && j < i && !made_before; ++j) {
            const std::string dir = path_of(e) + "/";
            made_before = path_of(entries[j]).compare(0, dir.size(), dir) == 0;
        }
        if (!wrong && e.kind != 2 && !made_before && unix_host && (st.st_mode & 07777) != (e.unix_mode & 07777))
            wrong = "has another mode";
        // The older "UX" block (times and ids) counts only without a "UT" or "Ux" before it.
        bool older_counts = e.has_ids && !e.has_mtime && !e.ids_block_newer;
        bool owned = e.has_ids && (e.ids_block_newer || older_counts);
        if (!wrong && e.kind != 2 && owned && (o.o1 & 0x20) && geteuid() == 0 &&
            (st.st_uid != e.uid || st.st_gid != e.gid))
            wrong = "has another owner";
        time_t mtime = e.has_mtime ? (time_t)(int32_t)e.mtime : 1000000000;
        // A directory that was there already keeps the times that writing into it gives.
        bool dir_again = (again || made_before) && e.kind == 1;
        if (!wrong && e.kind != 2 && !dir_again && (e.has_mtime || older_counts) && st.st_mtim.tv_sec != mtime)
            wrong = "has another modification time";
        if (wrong) {
            fprintf(stderr, "an exact extraction: %s %s\n", path_of(e).c_str(), wrong);
            bad = true;
        }
    }
    if (bad) __builtin_trap();
}

void plant(const Options& o) {
    std::string w = work_dir;
    if (o.o2 & 0x10) symlink("../outside", (w + "/p").c_str());
    if (o.o2 & 0x20) symlink(outside_dir, (w + "/q").c_str());
    if (o.o2 & 0x40) {
        mkdir((w + "/a").c_str(), 0755);
        symlink("../../outside", (w + "/a/b").c_str());
    }
    if (o.o3 & 0x80) {
        // Files that already exist, newer than any entry, for -f, -u and the questions.
        for (const char* n : {"/a.txt", "/b", "/c", "/lnk"}) {
            int fd = open((w + n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) close(fd);
        }
    }
}

// --- what the settings owe the runs --------------------------------------------------

std::vector<std::string> listing(const char* dir) {
    std::vector<std::string> out;
    snapshot(dir, out);
    return out;
}

[[noreturn]] void settings_fault(const char* what, int rc) {
    fprintf(stderr, "bundle settings: %s (status %d)\n", what, rc);
    __builtin_trap();
}

// Whether the extraction ran with the settings as they say; rc is the run's status and
// before the work tree as it was. Returns the status of the extraction itself (the
// command's status replaces it) or -1 when it is not for check_extraction to judge.
int check_settings_run(const SettingsDesc& d, const Options& o, int rc, int test_rc,
                       const std::vector<std::string>& before, bool all) {
    int ran = command_report->ran;
    if (command_report->wrong[0]) settings_fault(command_report->wrong, rc);
    if (ran > 1) settings_fault("the command ran more than once", rc);
    // The temporary directory is gone, or the run said that it could not remove it.
    std::vector<std::string> left = listing(tmp_dir);
    if (!left.empty()) {
        fprintf(stderr, "bundle settings: left in the temporary directory: %s\n", left[0].c_str());
        if (rc == RC_OK) settings_fault("a temporary directory left behind, and status 0", rc);
        if (!(d.attack && (d.attacks & 0x24))) settings_fault("a temporary directory left behind", rc);
    }
    bool unchanged = listing(work_dir) == before;
    if (!d.valid) {
        if (rc != RC_SEVERE) settings_fault("damaged settings, but not status 3", rc);
        if (ran) settings_fault("damaged settings, but the command ran", rc);
        if (!unchanged && o.swap_at < 0) settings_fault("damaged settings, but the tree changed", rc);
        return -1;
    }
    if (!d.present) return rc;
    if (d.license && !d.accept && !d.answer_yes) {
        if (rc != RC_DECLINED) settings_fault("a license declined, but not status 12", rc);
        if (ran) settings_fault("a license declined, but the command ran", rc);
        if (!unchanged && o.swap_at < 0) settings_fault("a license declined, but the tree changed", rc);
        return -1;
    }
    if (d.verify && all && test_rc > RC_WARNING && test_rc != RC_NO_MATCH && test_rc != RC_UNSUPPORTED) {
        if (rc <= RC_WARNING) settings_fault("a bundle that failed its test, but a status below 2", rc);
        if (ran) settings_fault("a bundle that failed its test, but the command ran", rc);
        if (!unchanged && o.swap_at < 0) settings_fault("a bundle that failed its test, but the tree changed", rc);
        return -1;
    }
    if (d.command.empty()) return d.temp ? -1 : rc;
    if (!ran) {
        // The command runs after a clean extraction only, and a run without it is no
        // success.
        if (rc == RC_OK) settings_fault("the command did not run, and status 0", rc);
        return d.temp ? -1 : rc;
    }
    if (left.empty() && rc != d.status) settings_fault("the run's status is not the command's", rc);
    return d.temp ? -1 : RC_OK;
}

bool make_tree() {
    const char* tmp = getenv("TMPDIR");
    snprintf(base_dir, sizeof base_dir, "%s/vexil-struct.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(base_dir)) return false;
    std::string dir = base_dir;
    for (int i = 0; i < CHAIN_DEPTH; ++i) {
        std::string keep = dir + "/keep";
        int fd = open(keep.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "sentinel\n", 9) != 9) return false;
        close(fd);
        dir += "/s";
        if (mkdir(dir.c_str(), 0755) != 0) return false;
    }
    snprintf(work_dir, sizeof work_dir, "%s/work", dir.c_str());
    snprintf(outside_dir, sizeof outside_dir, "%s/outside", dir.c_str());
    snprintf(tmp_dir, sizeof tmp_dir, "%s/tmp", dir.c_str());
    if (mkdir(work_dir, 0700) != 0 || mkdir(outside_dir, 0755) != 0 || mkdir(tmp_dir, 0700) != 0) return false;
    if (setenv("TMPDIR", tmp_dir, 1) != 0) return false;
    std::string o = outside_dir;
    int fd = open((o + "/keep").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "sentinel\n", 9) != 9) return false;
    close(fd);
    if (mkdir((o + "/sub").c_str(), 0755) != 0) return false;
    if (symlink("keep", (o + "/link").c_str()) != 0) return false;
    snapshot(base_dir, reference);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dump_path = getenv("VEXILSFX_FUZZ_DUMP");
    // Standard input is a memory file holding the answers of the current input.
    answers_fd = memfd_create("vexil-answers", 0);
    archive_fd = memfd_create("vexil-struct", 0);
    if (answers_fd < 0 || archive_fd < 0) abort();
    if (dup2(answers_fd, 0) != 0) abort();
    snprintf(archive_path, sizeof archive_path, "/proc/self/fd/%d", archive_fd);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    // The usual limit of open descriptors, which the deep directories of the stand-in's
    // attacks go past.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 1024) {
        files.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    start_dir = open(".", O_RDONLY | O_DIRECTORY);
    if (start_dir < 0 || !make_tree()) abort();
    message_check::find_area();
    command_report =
        (CommandReport*)mmap(nullptr, sizeof(CommandReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (command_report == MAP_FAILED || !realpath(work_dir, real_work) || !realpath(tmp_dir, real_tmp)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Options o;
    o.o1 = in.byte();
    o.o2 = in.byte();
    o.o3 = in.byte();
    uint8_t n = in.byte();
    int count = 1 + (n & 0x0F) % 12;
    if (n & 0x80) o.swap_at = (n >> 4) & 7;
    o.answers = make_answers(in, in.byte() % 8, o.renames);
    if (o.o3 & 0x04) o.include = make_name(in) + ((in.byte() & 1) ? "*" : "");
    if (o.o3 & 0x08) o.exclude = make_name(in) + ((in.byte() & 1) ? "*" : "");

    std::vector<EntryDesc> entries((size_t)count);
    for (EntryDesc& e : entries) read_entry(in, e);
    SettingsDesc settings;
    read_settings(in, settings);
    current_settings = &settings;
    std::string comment;
    if (o.o3 & 0x40)
        comment =
            "comment\r\n\x1b[1mbold\x1b[0m\x9b"
            "2J";
    size_t stub = (o.o3 & 0x10) ? 64 : 0;
    Bytes file = build_archive(entries, stub, settings.record, o.o3 & 0x20, comment);
    fill_field(settings, stub, file.size(), stub + settings.record.size());
    if (settings.present && settings.license && !settings.accept)
        o.answers = (settings.answer_yes ? "y\n" : "n\n") + o.answers;
    // The stand-in checks the directory it runs in against the target's name only where no
    // link can stand in the way.
    exact_target_dir = o.swap_at < 0 && !(o.o2 & 0x70) && !(o.o3 & 0x80);
    memset(command_report, 0, sizeof *command_report);

    if (ftruncate(archive_fd, 0) != 0) abort();
    if (pwrite(archive_fd, file.data(), file.size(), 0) != (ssize_t)file.size()) abort();
    if (dump_path) {
        // The archive of a finding, to turn it into a bundle by hand.
        FILE* f = fopen(dump_path, "wb");
        if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) abort();
        // And what its settings are.
        const SettingsDesc& d = settings;
        if (d.present)
            fprintf(stderr,
                    "settings: %s, damage %u, target %s%s, temp %d, %zu argument(s), license %d (%s), verify %d, "
                    "attacks 0x%02x (depth %d), status %d\n",
                    d.valid ? "valid" : "damaged", d.damage, d.target ? "" : "(none) ", d.target_dir.c_str(), d.temp,
                    d.command.size(), d.license,
                    d.accept       ? "-y"
                    : d.answer_yes ? "y"
                                   : "n",
                    d.verify, d.attack ? d.attacks : 0, d.depth, d.status);
    }

    // Selection by patterns and -x may leave every entry out: status 11, not a fault.
    bool all = o.include.empty() && o.exclude.empty();
    if (settings.present) {
        int rc = run(SHOW, o);
        if (rc != (settings.valid ? RC_OK : RC_SEVERE)) settings_fault("-s", rc);
    }
    if (!settings.valid) {
        // Every run stops at the settings, and nothing is written.
        for (Mode m : {TEST, PRINT}) {
            int rc = run(m, o);
            if (rc != RC_SEVERE) settings_fault("damaged settings, but not status 3", rc);
        }
        plant(o);
        std::vector<std::string> before = listing(work_dir);
        int rc = run(EXTRACT, o);
        check_outside("extraction");
        check_settings_run(settings, o, rc, rc, before, all);
        empty_dir(work_dir);
        clear_dir(tmp_dir);
        fill_field(settings = SettingsDesc(), 0, 0, 0);
        return 0;
    }
    int rc = run(TEST, o);
    int test_rc = rc;
    if (all && is_consistent(entries) && rc > RC_WARNING) {
        fprintf(stderr, "a consistent archive failed its test with status %d\n", rc);
        __builtin_trap();
    }
    bool lie = has_detectable_lie(entries);
    if (all && lie && rc < RC_ERROR) {
        fprintf(stderr, "a lying archive passed its test with status %d\n", rc);
        __builtin_trap();
    }
    // -p without conversion prints exactly what each entry is owed.
    Bytes expected;
    capturing = (o.o2 & 0x80) == 0 && ((o.o1 >> 3) & 3) == 0 && all && plain_names(entries);
    for (size_t i = 0; capturing && i < entries.size(); ++i) {
        Expected x = expected_output(entries, i);
        if (x.fate == Fate::UNKNOWN) capturing = false;
        if (x.fate == Fate::WRITTEN) expected.insert(expected.end(), x.data.begin(), x.data.end());
    }
    captured.clear();
    rc = run(PRINT, o);
    if (capturing) {
        capturing = false;
        if (captured != expected || (lie ? rc < RC_ERROR : rc > RC_WARNING)) {
            fprintf(stderr, "-p printed %zu bytes, not the %zu the entries are owed (status %d)\n", captured.size(),
                    expected.size(), rc);
            __builtin_trap();
        }
    }

    plant(o);
    for (int pass = 0; pass < ((o.o2 & 0x08) ? 2 : 1); ++pass) {
        // The second time the same bundle runs over what the first run left. Whether an
        // entry is replaced or kept, it ends as the first run left it (as root, who may
        // write into the read-only directories the first run made).
        std::vector<std::string> before = listing(work_dir);
        memset(command_report, 0, sizeof *command_report);
        rc = run(EXTRACT, o);
        check_outside(pass ? "a second extraction" : "extraction");
        rc = check_settings_run(settings, o, rc, test_rc, before, all);
        clear_dir(tmp_dir);
        if (rc < 0 || (pass && geteuid() != 0)) continue;
        if (settings.target) {
            // The entries are below the target directory; the checks look at it as the
            // tree when nothing could have moved it.
            if (!exact_target_dir) continue;
            char saved[sizeof work_dir];
            memcpy(saved, work_dir, sizeof work_dir);
            char real[4096];
            std::string path = std::string(real_work) + "/" + settings.target_dir;
            if (!realpath(path.c_str(), real) || strlen(real) >= sizeof work_dir) continue;
            strcpy(work_dir, real);
            check_extraction(o, entries, rc, pass);
            memcpy(work_dir, saved, sizeof work_dir);
        } else {
            check_extraction(o, entries, rc, pass);
        }
    }
    empty_dir(work_dir);
    fill_field(settings = SettingsDesc(), 0, 0, 0);
    return 0;
}
