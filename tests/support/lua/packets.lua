-- Loopback packets for the cases that send raw and capture on lo. Loaded with dofile; the case runner
-- copies it beside the bundle.
local S = require("c.socket")

local M = {}

local LO = string.char(127, 0, 0, 1)

-- The Ethernet header that lo's captures carry: zero addresses, type IPv4.
M.LO_ETH = ("\0"):rep(12) .. "\8\0"

-- An IPv4/UDP packet from 127.0.0.1 port 40000 to 127.0.0.1 port dport, its header checksum filled in.
function M.udp(dport, payload)
  local udp = string.pack(">I2I2I2I2", 40000, dport, 8 + #payload, 0) .. payload
  local hdr = string.pack(">BBI2I2I2BB", 0x45, 0, 20 + #udp, 0x1234, 0x4000, 64, 17)
  return hdr .. string.pack("=I2", S.checksum(hdr .. "\0\0" .. LO .. LO)) .. LO .. LO .. udp
end

return M
