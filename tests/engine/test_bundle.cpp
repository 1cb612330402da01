// Packed script bundles: the loader's recognition and decoding, in process through lcmd_start_L and in
// the engine's unit-test role.
#include <gtest/gtest.h>
#include <lua5.3/lauxlib.h>
#include <lua5.3/lua.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bundle_packer.h"
#include "lcmd_bundle.h"
#include "lcmd_core.h"
#include "lcmd_linit.h"
#include "test_support.h"

namespace {

// lcmd_unittest appends "ut", the chunk's source name and its arguments to rec.txt under rootpath;
// the loaded global lets in-process loads confirm the chunk ran.
const std::string kChunk = R"LUA(
function lcmd_init() end
function lcmd_runmsg() end
function lcmd_unittest(...)
  local f = io.open(rootpath .. "/rec.txt", "a")
  f:write(table.concat({"ut", debug.getinfo(1, "S").source, ...}, " "), "\n")
  f:close()
end
loaded = "yes"
)LUA";

struct LoadResult {
    bool ok = false;
    std::string loaded;   // the global the chunk sets
    std::string printed;  // what the loader logged
};

// Builds a state from dir the way every role does and reports what came of the bundle.
LoadResult load_dir(const std::string &dir)
{
    // lcmd_start_L's stdout is captured, so printed holds any loader log; a null state leaves ok
    // false and loaded empty.
    LoadResult r;
    testing::internal::CaptureStdout();
    lcmd_register_modules();
    lua_State *L = lcmd_start_L(dir.c_str(), 1);
    r.printed = testing::internal::GetCapturedStdout();
    if (!L)
        return r;
    r.ok = true;
    lua_getglobal(L, "loaded");
    // lua_tostring returns NULL for a nil or non-string value, which leaves loaded empty.
    if (const char *s = lua_tostring(L, -1))
        r.loaded = s;
    lua_close(L);
    return r;
}

LoadResult load_bundle(const std::string &content, const std::string &name = "init.bin")
{
    vt::TempDir d;
    vt::write_file(d / name, content);
    return load_dir(d.path);
}

// Reads the first four bytes of v in host byte order, the form lcmd_luav is compared against; v
// must have at least four bytes, e.g. "v2.1".
int32_t luav_of(const std::string &v)
{
    int32_t n;
    memcpy(&n, v.data(), 4);
    return n;
}

TEST(CryptoBundle, RecognitionNeedsTheWholeHeaderToAgree)
{
    std::string good = vt::pack_bundle(kChunk);
    lcmd_file_hdr_t h;
    // 1 means the header is recognised, and h is filled from the bundle.
    ASSERT_EQ(1, lcmd_bundle_test(reinterpret_cast<const unsigned char *>(good.data()), good.size(), &h));
    EXPECT_EQ(LCMD_HDR_MAGIC, h.magic);
    EXPECT_EQ(good.size(), h.all_len);
    EXPECT_EQ(kChunk.size(), h.lua_len);
    EXPECT_EQ(0, memcmp(h.version, "\x03\x00\x00\x01", 4));
    EXPECT_EQ(0, memcmp(h.key, "K4k4", 4));

    std::string bad_magic = good;
    bad_magic[3] = 0x13;
    vt::PackOptions zip_far;
    zip_far.zip_len = 0xffffffffu;  // would wrap a 32-bit sum
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"23 bytes", good.substr(0, 23)},
        {"all_len one more than the size", good.substr(0, good.size() - 1)},
        {"all_len one less than the size", good + "x"},
        {"wrong magic", bad_magic},
        {"zip_len past the end", vt::pack_bundle(kChunk, zip_far)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(0, lcmd_bundle_test(reinterpret_cast<const unsigned char *>(c.content.data()), c.content.size(), &h))
            << c.name;
}

TEST(CryptoBundle, GoodBundlesLoadAndSetTheVersion)
{
    for (const char *name : {"init.bin", "init.lua"}) {
        SCOPED_TRACE(name);
        vt::PackOptions o;
        o.version = std::string("\x03\x00\x00\x01", 4);
        LoadResult r = load_bundle(vt::pack_bundle(kChunk, o), name);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ("yes", r.loaded);
        // 16777219 is 0x01000003, the version bytes 03 00 00 01 read least significant first.
        EXPECT_EQ(16777219, lcmd_luav());
        EXPECT_EQ("", r.printed);
    }
    // Another header key with the same material decodes too.
    vt::PackOptions o;
    // A different header key with the same material still decodes.
    o.key = std::string("\x00\xff\x10\x7f", 4);
    o.version = "v2.1";
    EXPECT_TRUE(load_bundle(vt::pack_bundle(kChunk, o)).ok);
    EXPECT_EQ(luav_of("v2.1"), lcmd_luav());
}

TEST(CryptoBundle, PrecompiledChunkInABundle)
{
    lua_State *L = luaL_newstate();
    ASSERT_EQ(LUA_OK, luaL_loadbuffer(L, kChunk.data(), kChunk.size(), "x"));
    std::string code;
    // The writer appends each dumped piece to code, giving a precompiled chunk with debug info
    // kept (strip 0).
    lua_dump(
        L,
        [](lua_State *, const void *p, size_t n, void *ud) {
            (static_cast<std::string *>(ud))->append(static_cast<const char *>(p), n);
            return 0;
        },
        &code, 0);
    lua_close(L);
    // The dump must begin with LUA_SIGNATURE's first byte, so the packed content is binary rather
    // than source.
    ASSERT_EQ(LUA_SIGNATURE[0], code[0]);
    LoadResult r = load_bundle(vt::pack_bundle(code));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("yes", r.loaded);
}

TEST(CryptoBundle, ChunkLengthAgainstInflatedContent)
{
    // One byte past lua_len is inflated but not run; two bytes fail; fewer bytes than lua_len fail.
    vt::PackOptions o;
    o.lua_len = static_cast<uint32_t>(kChunk.size());
    EXPECT_EQ("yes", load_bundle(vt::pack_bundle(kChunk + "!", o)).loaded);
    LoadResult r = load_bundle(vt::pack_bundle(kChunk + "!!", o));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("", r.printed);
    o.lua_len = static_cast<uint32_t>(kChunk.size()) + 1;
    r = load_bundle(vt::pack_bundle(kChunk, o));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("", r.printed);
    o.lua_len = static_cast<uint32_t>(kChunk.size()) + 100;
    EXPECT_FALSE(load_bundle(vt::pack_bundle(kChunk, o)).ok);
    // Very large lua_len values must fail rather than wrap a size calculation.
    for (uint32_t huge : {0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        o.lua_len = huge;
        EXPECT_FALSE(load_bundle(vt::pack_bundle(kChunk, o)).ok) << huge;
    }
}

TEST(CryptoBundle, BrokenBundlesFailWithoutALogLineAndKeepTheVersion)
{
    vt::PackOptions good;
    good.version = "good";
    // First sets the version to "good", so each broken case can be shown to leave it unchanged.
    ASSERT_TRUE(load_bundle(vt::pack_bundle(kChunk, good)).ok);
    ASSERT_EQ(luav_of("good"), lcmd_luav());

    vt::PackOptions wrong_key, filler, tail;
    wrong_key.material = std::string(12, 'w');
    filler.zip_len_with_filler = true;
    tail.stream_tail = "extra";  // input left over behind the stream
    std::string body40 = vt::pack_bundle(kChunk);
    body40.resize(24 + 40);
    // 64 is 24 header bytes plus the 40-byte body, and both fields are written big-endian at
    // offsets 4 and 8 so the header matches the cut size.
    uint32_t n40 = htonl(64), z40 = htonl(30);
    memcpy(&body40[4], &n40, 4);
    memcpy(&body40[8], &z40, 4);
    std::string cut = vt::pack_bundle(kChunk);  // a block short, header made to agree
    cut.resize(cut.size() - 16);
    // After removing 16 bytes, all_len is set to the new size and zip_len to that size minus the
    // 24-byte header.
    uint32_t all = htonl(static_cast<uint32_t>(cut.size())), zip = htonl(static_cast<uint32_t>(cut.size()) - 24);
    memcpy(&cut[4], &all, 4);
    memcpy(&cut[8], &zip, 4);
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"wrong key material", vt::pack_bundle(kChunk, wrong_key)},
        {"zip_len covers the filler", vt::pack_bundle(kChunk, filler)},
        {"bytes behind the stream", vt::pack_bundle(kChunk, tail)},
        {"body of 40 bytes", body40},
        {"truncated body", cut},
        {"empty body", vt::pack_bundle(kChunk).substr(0, 24).replace(4, 8, std::string("\0\0\0\x18\0\0\0\0", 8))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lcmd_file_hdr_t h;
        // Every case still passes recognition, so the failure must come from decoding, and it must
        // be silent.
        ASSERT_EQ(1, lcmd_bundle_test(reinterpret_cast<const unsigned char *>(c.content.data()), c.content.size(), &h));
        LoadResult r = load_bundle(c.content);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ("", r.printed);
        EXPECT_EQ(luav_of("good"), lcmd_luav());
    }
}

TEST(CryptoBundle, HeaderThatDoesNotMatchItsFileIsAPlainChunk)
{
    // A truncated packed file fails the test and then fails as Lua source, which the loader logs.
    std::string packed = vt::pack_bundle(kChunk);
    // Without its last 16 bytes the file no longer matches all_len, so it is run as Lua source,
    // and that failure is logged.
    LoadResult r = load_bundle(packed.substr(0, packed.size() - 16));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.printed.find("luaL_dofile init.bin failed :")) << r.printed;
    // 23 bytes are never a packed bundle, even when they start like one.
    r = load_bundle(packed.substr(0, 23));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.printed.find("luaL_dofile init.bin failed :")) << r.printed;
}

TEST(CryptoBundle, EngineRunsPackedBundlesUnderTheirFileName)
{
    for (const char *name : {"init.bin", "init.lua"}) {
        SCOPED_TRACE(name);
        vt::Stage s;
        s.bundle(vt::pack_bundle(kChunk), name);
        vt::RunResult r = s.run_as("ut", {"t1", "t2"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        // The source name in the record is the file name, e.g. "ut init.bin t1 t2".
        EXPECT_EQ(std::string("ut ") + name + " t1 t2\n", vt::read_file(s.d / "rec.txt"));
    }
}

TEST(CryptoBundle, EngineRefusesABundleWithTheWrongKey)
{
    vt::Stage s;
    vt::PackOptions o;
    o.material = "123456789012";
    s.bundle(vt::pack_bundle(kChunk, o), "init.bin");
    vt::RunResult r = s.run_as("ut", {"t1"});
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(vt::file_exists(s.d / "rec.txt"));
    // The role still exits 0, but rec.txt is never made and no luaL_dofile line appears, unlike a
    // file whose header does not match.
    EXPECT_EQ(std::string::npos, r.out.find("luaL_dofile")) << r.out;
}

}  // namespace
