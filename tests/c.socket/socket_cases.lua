-- Cases for c.socket, run by the engine's unit-test role, each in a network namespace of its own with lo
-- up (tests/support/in_netns.sh); what the raw sends put on lo is captured with pcap.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none
local S = require("c.socket")
local pcap = require("pcap")
local socket = require("socket.core")
local packets = dofile(rootpath .. "/packets.lua")
local udp_packet, LO_ETH = packets.udp, packets.LO_ETH

local HDR = string.char(0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
  0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7)

-- The Internet checksum computed here in Lua, over little-endian words (this machine's order).
local function ref_cksum(s)
  if #s % 2 == 1 then s = s .. "\0" end
  local sum = 0
  for i = 1, #s, 2 do sum = sum + string.unpack("<I2", s, i) end
  while sum > 0xFFFF do sum = (sum >> 16) + (sum & 0xFFFF) end
  return ~sum & 0xFFFF
end

-- A capture on lo of the given UDP port; take() returns the next packet, or nil after a second.
local function capture(port)
  local h = assert(pcap.open_live("lo", 0, false, 50))
  assert(h:set_filter("udp dst port " .. port))
  local fd = h:getfd()
  return function()
    local r = socket.select({ { getfd = function() return fd end } }, nil, 1)
    if #r == 0 then return nil end
    return (h:next())
  end
end

case("checksum_known", function()
  return all(is(S.checksum(""), 65535), is(S.checksum("abc"), 40251), is(S.checksum(HDR), 25016),
    is(S.checksum(HDR:sub(1, 10) .. "\xb8\x61" .. HDR:sub(13)), 0), is(S.checksum(123), S.checksum("123")),
    is(math.type(S.checksum("abc")), "integer"))
end)

-- Far past 128 KiB, where a 32-bit sum folded twice goes wrong.
case("checksum_long", function()
  local ones = ("\xff"):rep(300000)
  local mixed = {}
  for i = 1, 70000 do mixed[i] = string.pack("<I4", (i * 2654435761) & 0xFFFFFFFF) end
  mixed = table.concat(mixed) .. "z"
  return all(is(S.checksum(ones), 0), is(S.checksum(mixed), ref_cksum(mixed)),
    is(S.checksum(("\xfe\xff"):rep(1 << 17)), ref_cksum(("\xfe\xff"):rep(1 << 17))))
end)

case("checksum_wrong_format", function()
  return all(none(S.checksum()), none(S.checksum("a", "b")), none(S.checksum({})))
end, { log = "error][lsocket_checksum]: wrong format" })

-- The packet goes out as built: lo shows exactly its bytes.
case("iudp_send_captured", function()
  local take = capture(5400)
  local pkt = udp_packet(5400, "hello raw")
  local ok = S.raw_iudp_send(pkt, "127.0.0.1", 5400)
  return all(is(ok, true), is(take(), LO_ETH .. pkt))
end)

-- Bound to lo by index; a string index is ignored; the port of the address is cut to 16 bits; a number
-- as address is its text, read by inet_addr's rules (one number is the whole 32-bit address).
case("iudp_send_variants", function()
  local take = capture(5401)
  local a, b, c = udp_packet(5401, "a"), udp_packet(5401, "b"), udp_packet(5401, "c")
  local sent = { S.raw_iudp_send(a, "127.0.0.1", 5401, 1), S.raw_iudp_send(b, "127.0.0.1", 65589, "2"),
    S.raw_iudp_send(c, 2130706433, 5401) }
  return all(is(sent[1], true), is(take(), LO_ETH .. a), is(sent[2], true), is(take(), LO_ETH .. b),
    is(sent[3], true), is(take(), LO_ETH .. c))
end)

-- An index that names no interface fails and sends nothing, instead of sending unbound.
case("iudp_bad_index", function()
  local take = capture(5402)
  local pkt = udp_packet(5402, "x")
  local r = { S.raw_iudp_send(pkt, "127.0.0.1", 5402, 0), S.raw_iudp_send(pkt, "127.0.0.1", 5402, -1),
    S.raw_iudp_send(pkt, "127.0.0.1", 5402, 999), S.raw_iudp_send(pkt, "127.0.0.1", 5402, 1 << 40) }
  return all(is(r[1], false), is(r[2], false), is(r[3], false), is(r[4], false), is(take(), nil))
end, { log = { "setsockopt SO_BINDTODEVICE(0) failed", "setsockopt SO_BINDTODEVICE(-1) failed",
  "setsockopt SO_BINDTODEVICE(999) failed", "setsockopt SO_BINDTODEVICE(1099511627776) failed" } })

case("iudp_wrong_format", function()
  local pkt = udp_packet(5403, "x")
  local r = { S.raw_iudp_send(pkt, "127.0.0.1"), S.raw_iudp_send(pkt, "127.0.0.1", "5403"),
    S.raw_iudp_send(pkt, "127.0.0.1", 5403.5), S.raw_iudp_send(pkt, {}, 5403), S.raw_iudp_send(nil, "127.0.0.1", 1) }
  local n = select("#", S.raw_iudp_send(pkt))
  return all(is(r[1], false), is(r[2], false), is(r[3], false), is(r[4], false), is(r[5], false), is(n, 1))
end, { log = "error][lsocket_raw_iudp_send]: wrong format" })

-- A text that is no address reads as 255.255.255.255, which a raw socket may not send to.
case("iudp_not_an_address", function()
  local pkt = udp_packet(5404, "x")
  return all(is(S.raw_iudp_send(pkt, "not an address", 5404), false),
    is(S.raw_iudp_send(pkt, "127.0.0.1\0junk", 5404), false))
end, { log = "send failed, ret -1, datalen 29" })

-- A whole frame through the packet socket; only 6 bytes of the address are used.
case("pip_send_captured", function()
  local take = capture(5405)
  local frame = LO_ETH .. udp_packet(5405, "framed")
  local r = { S.raw_pip_send(frame, "\1\2\3\4\5\6\7\8", 1), take() }
  return all(is(r[1], true), is(r[2], frame))
end)

case("pip_errors", function()
  local frame = LO_ETH .. udp_packet(5406, "x")
  return all(is(S.raw_pip_send(frame, "\1\2\3\4\5", 1), false), is(S.raw_pip_send(frame, "123456", 1, 1), false),
    is(S.raw_pip_send(frame, "123456", 1.5), false), is(S.raw_pip_send(frame, "123456", 999), false))
end, { log = { "error][lsocket_raw_pip_send]: wrong format", "send failed, ret -1, datalen 43" } })

-- Each send opens its own socket: none may stay open, on success or on any failure path.
case("sends_close_their_sockets", function()
  local pkt = udp_packet(5407, "x")
  local frame = LO_ETH .. pkt
  local paths = {
    { "iudp_sent", true, function() return S.raw_iudp_send(pkt, "127.0.0.1", 5407) end },
    { "iudp_bad_index", false, function() return S.raw_iudp_send(pkt, "127.0.0.1", 5407, 999) end },
    { "iudp_send_fails", false, function() return S.raw_iudp_send(pkt, "not an address", 5407) end },
    { "iudp_wrong_format", false, function() return S.raw_iudp_send(pkt, "127.0.0.1") end },
    { "pip_sent", true, function() return S.raw_pip_send(frame, "123456", 1) end },
    { "pip_send_fails", false, function() return S.raw_pip_send(frame, "123456", 999) end },
  }
  local checks = {}
  for _, p in ipairs(paths) do
    local name, want, send = p[1], p[2], p[3]
    local before = T.open_fds()
    local r
    for _ = 1, 20 do r = send() end
    checks[#checks + 1] = is(name .. " " .. tostring(r) .. " " .. (T.open_fds() - before), name .. " " .. tostring(want) .. " 0")
  end
  return all(table.unpack(checks))
end, { log = { "setsockopt SO_BINDTODEVICE(999) failed", "send failed, ret -1",
  "error][lsocket_raw_iudp_send]: wrong format" } })

T.run()
