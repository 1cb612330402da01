-- Cases for c.crypto, each run alone by the engine's unit-test role (tests/support/lua/cases.lua).
-- Known answers were computed outside the project (RFC 4231 / 5869, NIST GCM, openssl enc, python3).
local C = require("c.crypto")
require("c.sys").set_log("error") -- failures are logged at error
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
local function unhex(h)
  return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end
-- Every failure is logged at level error in the native function's name.
local function logs(text) return { log = "][error]" .. text } end

local K = unhex("2b7e151628aed2a6abf7158809cf4f3c")
local P17 = unhex("6bc1bee22e409f96e93d7e117393172aae")
local BIN = "a\0b\0\0c" .. string.char(255, 0, 128) .. ("\0"):rep(20)
local ZEROS16 = ("\0"):rep(16)

-- Digests
case("md5_kat", function()
  return all(is(hex(C.md5("")), "d41d8cd98f00b204e9800998ecf8427e"),
    is(hex(C.md5("abc")), "900150983cd24fb0d6963f7d28e17f72"),
    is(hex(C.md5("a\0b")), "70350f6027bce3713f6b76473084309b"))
end)
case("md5_number", function() return is(C.md5(123), C.md5("123")) end)
case("md5_two_args", function() return none(C.md5("a", "b")) end, logs("[lcrypto_md5]: wrong format"))
case("md5_table", function() return none(C.md5({})) end, logs("[lcrypto_md5]: wrong format"))
case("md5sum_file", function()
  local f = io.open(rootpath .. "/abc.txt", "wb")
  f:write("abc")
  f:close()
  return is(hex(C.md5sum(rootpath .. "/abc.txt")), "900150983cd24fb0d6963f7d28e17f72")
end)
case("md5sum_missing", function() return is(C.md5sum(rootpath .. "/no such file"), ZEROS16) end)
case("md5sum_dir", function() return is(hex(C.md5sum(rootpath)), "d41d8cd98f00b204e9800998ecf8427e") end)
case("md5sum_nul_in_path", function() return is(C.md5sum(rootpath .. "/abc.txt\0.x"), ZEROS16) end)
case("md5sum_no_arg", function() return none(C.md5sum()) end, logs("[lcrypto_md5sum]: wrong format"))
case("sha1_kat", function()
  return all(is(hex(C.sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d"),
    is(hex(C.sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709"),
    is(hex(C.sha1("a\0b")), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"))
end)
case("sha1_nil", function() return none(C.sha1(nil)) end, logs("[lcrypto_sha1]: wrong format"))

-- HMAC and HKDF (hmac takes data before key)
case("hmac_kat", function()
  local d = "what do ya want for nothing?"
  return all(is(hex(C.hmac("SHA256", d, "Jefe")), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    is(hex(C.hmac("SHA224", d, "Jefe")), "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"),
    is(hex(C.hmac("MD5", d, "Jefe")), "750c783e6ab0b503eaa86e310a5db738"),
    is(hex(C.hmac("SHA1", "Hi There", ("\11"):rep(20))), "b617318655057264e28bc0b6fb378c8ef146be00"))
end)
case("hmac_sha_alias", function() return is(C.hmac("SHA", BIN, "k\0k"), C.hmac("SHA1", BIN, "k\0k")) end)
case("hmac_unknown_names", function()
  return all(none(C.hmac("sha256", "d", "k")), none(C.hmac("SHA512", "d", "k")),
    none(C.hmac("SHA384", "d", "k")), none(C.hmac("SHA1\0junk", "d", "k")))
end)
case("hmac_two_args", function() return none(C.hmac("SHA1", "d")) end, logs("[lcrypto_hmac]: wrong format"))
local SALT = unhex("000102030405060708090a0b0c")
local IKM = ("\11"):rep(22)
local INFO = unhex("f0f1f2f3f4f5f6f7f8f9")
local PRK = unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5")
local OKM = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"
case("hkdf_kat", function()
  return all(is(C.hkdf_extract("SHA256", SALT, IKM), PRK),
    is(hex(C.hkdf_expand("SHA256", PRK, INFO, 42)), OKM),
    is(hex(C.hkdf("SHA256", SALT, IKM, INFO, 42)), OKM),
    is(hex(C.hkdf("SHA256", "", IKM, "", 42)),
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"))
end)
case("hkdf_extract_four_args", function() return none(C.hkdf_extract("SHA256", SALT, IKM, nil)) end, logs("[lcrypto_hkdf_extract]: wrong format"))
case("hkdf_expand_zero", function() return none(C.hkdf_expand("SHA256", PRK, INFO, 0)) end, logs("[lcrypto_hkdf_expand]: wrong value"))
case("hkdf_negative", function() return none(C.hkdf("SHA256", SALT, IKM, INFO, -1)) end, logs("[lcrypto_hkdf]: wrong value"))
case("hkdf_limits", function()
  local okm = C.hkdf_expand("SHA256", PRK, "", 8160)
  return all(is(okm and #okm, 8160), none(C.hkdf_expand("SHA256", PRK, "", 8161)),
    none(C.hkdf_expand("SHA256", PRK:sub(1, 31), "", 16)), none(C.hkdf("SHA384", SALT, IKM, INFO, 16)))
end)
case("hkdf_float_len", function() return none(C.hkdf_expand("SHA256", PRK, INFO, 10.0)) end, logs("[lcrypto_hkdf_expand]: wrong format"))
case("hkdf_string_len", function() return none(C.hkdf("SHA256", SALT, IKM, INFO, "10")) end, logs("[lcrypto_hkdf]: wrong format"))
case("hkdf_wide_len", function() return none(C.hkdf_expand("SHA256", PRK, INFO, (1 << 32) + 10)) end, logs("[lcrypto_hkdf_expand]: wrong format"))

-- AES
case("encrypt_kat", function()
  return all(is(hex(C.encrypt(P17, K)), "3ad77bb40d7a3660a89ecaf32466ef978ee6979fde06a0590bb075be7f125f5c"),
    is(hex(C.encrypt(P17, K, "ecb")), "3ad77bb40d7a3660a89ecaf32466ef978ee6979fde06a0590bb075be7f125f5c"),
    is(hex(C.encrypt(P17, K, "cbc")), "9c53d928985803974c7c5ad0c010c57ed18b4b4a19ccd72f4b3587c764c68155"))
end)
case("encrypt_lengths", function()
  return all(is(C.encrypt("", K), ""), is(#C.encrypt(("x"):rep(16), K), 16), is(#C.encrypt(("x"):rep(17), K), 32),
    is(C.encrypt("", K, "cbc"), ""))
end)
case("decrypt_roundtrip", function()
  local padded = BIN .. ("\0"):rep(32 - #BIN)
  return all(is(C.decrypt(C.encrypt(BIN, K), K), padded), is(C.decrypt(C.encrypt(BIN, K, "cbc"), K, "cbc"), padded),
    is(C.encrypt(BIN, K, "cbc"), C.encrypt(BIN, K, "cbc")), is(C.decrypt("", K), ""))
end)
case("decrypt_wrong_len", function() return none(C.decrypt(("d"):rep(20), K)) end, logs("[lcrypto_decrypt]: wrong len(20) for decrypt"))
case("encrypt_mode_upper", function() return none(C.encrypt("data", K, "CBC")) end, logs("[lcrypto_encrypt]: failed to encrypt"))
case("encrypt_mode_number", function() return none(C.encrypt("data", K, 5)) end, logs("[lcrypto_encrypt]: failed to encrypt"))
case("encrypt_mode_ignored", function()
  local ecb = C.encrypt(BIN, K)
  return all(is(C.encrypt(BIN, K, nil), ecb), is(C.encrypt(BIN, K, {}), ecb), is(C.encrypt(BIN, K, true, "cbc"), ecb),
    is(C.encrypt(BIN, K, "ecb", "cbc"), ecb))
end)
case("decrypt_mode_bad", function() return none(C.decrypt(ZEROS16, K, "ecb\0")) end, logs("[lcrypto_decrypt]: failed to decrypt"))
case("encrypt_key_lengths", function()
  local short = "k\0y"
  return all(is(C.encrypt(BIN, K .. "more key bytes"), C.encrypt(BIN, K)),
    is(C.encrypt(BIN, short), C.encrypt(BIN, short .. ("\0"):rep(13))),
    is(C.decrypt(C.encrypt(BIN, short, "cbc"), short .. ("\0"):rep(13), "cbc"), BIN .. ("\0"):rep(32 - #BIN)),
    is(C.encrypt(BIN, ""), C.encrypt(BIN, ZEROS16)))
end)
case("encrypt_one_arg", function() return none(C.encrypt("data")) end, logs("[lcrypto_encrypt]: wrong format"))
case("decrypt_table_key", function() return none(C.decrypt(ZEROS16, {})) end, logs("[lcrypto_decrypt]: wrong format"))

-- GCM
local GK = unhex("feffe9928665731c6d6a8f9467308308")
local GIV = unhex("cafebabefacedbaddecaf888")
local GP = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39")
local GA = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
local GC = unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091")
local GT = unhex("5bc94fbc3221a5db94fae95ae7121a47")
case("gcm_kat", function()
  local c, t = C.gcm_encrypt(GP, GK, GIV, GA)
  local p, t2 = C.gcm_decrypt(GC, GK, GIV, GA)
  return all(is(c, GC), is(t, GT), is(p, GP), is(t2, GT))
end)
case("gcm_empty", function()
  local c, t = C.gcm_encrypt("", ZEROS16, ("\0"):rep(12), "")
  return all(is(c, ""), is(hex(t), "58e2fccefa7e3061367f1d57a4e7455a"))
end)
case("gcm_altered", function()
  local bad = GC:sub(1, 5) .. string.char(GC:byte(6) ~ 1) .. GC:sub(7)
  local p, t = C.gcm_decrypt(bad, GK, GIV, GA)
  return all(is(#p, #GP), is(p:sub(1, 5), GP:sub(1, 5)), is(t ~= GT, true))
end)
case("gcm_refused", function()
  return all(none(C.gcm_encrypt("data", ("k"):rep(10), GIV, "")), none(C.gcm_encrypt("data", GK, "", "")),
    none(C.gcm_decrypt("data", ("k"):rep(20), GIV, "")))
end)
case("gcm_three_args", function() return none(C.gcm_encrypt("data", GK, GIV)) end, logs("[gcm_crypt]: wrong format"))
case("gcm_decrypt_nil", function() return none(C.gcm_decrypt("data", GK, GIV, nil)) end, logs("[gcm_crypt]: wrong format"))

-- zlib and gzip
case("zip_kat", function()
  return all(is(hex(C.zip("", 8)), "78da030000000001"),
    is(hex(C.zip("hello, world", 64)), "78dacb48cdc9c9d75128cf2fca4901001d540489"))
end)
case("zip_too_small", function() return all(none(C.zip("", 7)), none(C.zip("", 0))) end, { out = { "deflate error(0)", "deflate error(-5)" } })
case("zip_negative", function() return none(C.zip("", -1)) end, logs("[lcrypto_zip]: OOM"))
case("zip_float", function() return none(C.zip("", 8.0)) end, logs("[lcrypto_zip]: wrong format"))
case("zip_roundtrip", function()
  local big = (BIN .. "some text "):rep(500)
  return all(is(C.unzip(C.zip(big, #big + 64), #big), big), is(C.unzip(C.zip(BIN, 100), #BIN - 1), BIN))
end)
local HELLO = unhex("789ccb48cdc9c9d75128cf2fca4901001d540489")
case("unzip_bound", function() return all(is(C.unzip(HELLO, 12), "hello, world"), is(C.unzip(HELLO, 11), "hello, world")) end)
case("unzip_over_bound", function() return none(C.unzip(HELLO, 10)) end, logs("[lcrypto_unzip]: failed to unzip"))
case("unzip_empty_content", function() return none(C.unzip(unhex("789c030000000001"), 100)) end, logs("[lcrypto_unzip]: failed to unzip"))
case("unzip_trailing", function() return none(C.unzip(HELLO .. "\0", 100)) end, logs("[lcrypto_unzip]: failed to unzip"))
case("unzip_wide_len", function() return none(C.unzip(HELLO, 1 << 31)) end, logs("[lcrypto_unzip]: wrong format"))
local G10 = unhex("1f8b08000000000002033330343236313533b7b00400c6c784a60a000000")
local G11 = unhex("1f8b08000000000002033330343236313533b7b04c0400015d169a0b000000")
local G12 = unhex("1f8b08000000000002033330343236313533b7b04c4c020032c923060c000000")
local G3000 = unhex("1f8b0800000000000203edc13101000000c2a0aceb5fc21a1e40010000ef06c83cdc5eb80b0000")
case("gunzip_kat", function()
  return all(is(C.gunzip(G10), "0123456789"), is(C.gunzip(G11, 10), "0123456789a"), is(C.gunzip(G3000), ("a"):rep(3000)),
    is(C.gunzip(G3000, 0), ("a"):rep(3000)), is(C.gunzip(G3000, -1), ("a"):rep(3000)))
end)
case("gunzip_over_bound", function() return none(C.gunzip(G12, 10)) end, logs("[lcrypto_gunzip]: failed to unzip"))
case("gunzip_bad_len", function() return all(none(C.gunzip(G10, nil)), none(C.gunzip(G10, "10")), none(C.gunzip(G10, 1, 2))) end, logs("[lcrypto_gunzip]: wrong format"))
case("gunzip_not_gzip", function()
  return all(none(C.gunzip(HELLO)), none(C.gunzip("")), none(C.gunzip(G3000:sub(1, 25))),
    none(C.gunzip(unhex("1f8b080000000000020303000000000000000000"))))
end, logs("[lcrypto_gunzip]: failed to unzip"))

-- Results of 1 MiB made and dropped over and over in the engine's own process: the heap policy it sets
-- at start lets the blocks the collector frees serve the next results, so calls take no fresh pages
-- (1 MiB on fresh pages is 256 faults). Under AddressSanitizer the heap is its own: outputs only.
case("large_results_reuse_memory", function()
  local function faults()
    local f = io.open("/proc/self/stat")
    local stat = f:read("a")
    f:close()
    return tonumber(stat:match("^%d+ %b() %S+" .. (" %S+"):rep(6) .. " (%d+)"))
  end
  local maps = io.open("/proc/self/maps")
  local asan = maps:read("a"):find("libasan", 1, true)
  maps:close()
  local data = ("0123456789abcdef"):rep(1 << 16)
  local ecb = C.encrypt(data, K)
  local function round(n)
    for _ = 1, n do
      if #C.encrypt(data, K) ~= #data or #C.encrypt(data, K, "cbc") ~= #data or C.decrypt(ecb, K) ~= data then
        return false
      end
    end
    return true
  end
  local warm = round(asan and 1 or 20)
  local f0 = faults()
  local ok = round(asan and 3 or 100)
  local taken = faults() - f0
  return all(is(warm, true), is(ok, true), is(asan ~= nil or taken < 300, true))
end)

T.run()
