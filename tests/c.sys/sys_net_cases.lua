-- The network facts of c.sys inside a network namespace made by net_setup.sh: lo, a veth pair v0/v1 with
-- two IPv4 addresses and one IPv6 address on v0, a default route, a host route and 600 more routes.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none
local S = require("c.sys")

local function by_dst(rows)
  local out, n = {}, 0
  for _, r in ipairs(rows) do
    if r.dst then out[r.dst] = r end
    n = n + 1
  end
  return out, n
end

case("route_table_read_whole", function()
  local rows = S.get_route()
  local dst, n = by_dst(rows)
  local many = 0
  for d in pairs(dst) do
    if d:find("^10%.200%.") then many = many + 1 end
  end
  return all(is(many, 600), is(n >= 603, true), is(dst["10.200.2.199/32"] ~= nil, true))
end)

case("route_rows", function()
  local rows = S.get_route()
  local dst = by_dst(rows)
  local default
  for _, r in ipairs(rows) do
    if not r.dst and r.gateway then default = r end
  end
  local host, link = dst["10.1.2.3/32"] or {}, dst["10.9.0.0/24"] or {}
  default = default or {}
  return all(is(default.gateway, "10.9.0.2"), is(default.oif, "v0"), is(default.priority, 5), is(default.tableid, 254),
    is(host.gateway, "10.9.0.2"), is(host.oif, "v0"), is(host.tableid, 254), is(link.gateway, nil),
    is(link.oif, "v0"), is(math.type(host.tableid), "integer"))
end)

case("route_family_argument", function()
  local v6 = by_dst(S.get_route(6))
  local f6 = by_dst(S.get_route(6.0))
  local s6 = by_dst(S.get_route("6"))
  return all(is(v6["fd00:9::/64"] ~= nil and v6["fd00:9::/64"].oif, "v0"), is(v6["10.1.2.3/32"], nil),
    is(f6["10.1.2.3/32"] ~= nil, true), is(s6["10.1.2.3/32"] ~= nil, true), is(f6["fd00:9::/64"], nil))
end)

case("ifaddrs_rows", function()
  local rows = S.getifaddrs()
  local inet, inet6, macs, lo_rows = {}, {}, {}, {}
  for _, r in ipairs(rows) do
    if r.inet then inet[r.inet.addr] = r end
    if r.inet6 then inet6[r.inet6.addr] = r end
    if r.mac then macs[r.ifname] = r.mac end
    if r.ifname == "lo" then lo_rows[#lo_rows + 1] = r end
  end
  local a, b, v6 = inet["10.9.0.1"] or { inet = {} }, inet["10.9.1.1"] or { inet = {} }, inet6["fd00:9::1"] or { inet6 = {} }
  local lo_link = 0
  for _, r in ipairs(lo_rows) do
    if not r.inet and not r.inet6 and not r.mac then lo_link = lo_link + 1 end
  end
  return all(is(a.ifname, "v0"), is(a.inet.mask, "255.255.255.0"), is(a.inet.bcast, "10.9.0.255"),
    is(a.inet.ppp_dst, nil), is(b.ifname, "v0"), is(b.inet.bcast, "10.9.1.255"),
    is(v6.ifname, "v0"), is(v6.inet6.prefixlen, "64"), is(macs.v0, "02:AB:CD:00:00:01"), is(macs.lo, nil),
    is(type(macs.v1), "string"), is(lo_link, 1), is(inet["127.0.0.1"].inet.mask, "255.0.0.0"),
    is(inet6["::1"].inet6.prefixlen, "128"))
end)

case("one_interface", function()
  local ip, mask = S.get_ipmask("v0")
  local lip, lmask = S.get_ipmask("lo")
  local idx = S.get_ifindex("v0")
  return all(is(ip, "10.9.0.1"), is(mask, "255.255.255.0"), is(lip, "127.0.0.1"), is(lmask, "255.0.0.0"),
    none(S.get_ipmask("v1")), is(S.get_mac("v0"), "\2\171\205\0\0\1"), is(S.get_ifindex("lo"), 1),
    is(math.type(idx), "integer"), is(idx > 1, true))
end)

T.run()
