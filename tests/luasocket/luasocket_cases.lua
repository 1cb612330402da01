-- Cases for the socket option "bindtodevice" of socket.core's TCP and UDP objects. Each case runs alone
-- in a network namespace of its own (loopback up), where it may make a veth pair.
local socket = require("socket.core")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all

local function sh(cmd)
  assert(os.execute(cmd .. " >/dev/null 2>&1"), cmd)
end
local function veth(a, b)
  sh("ip link add " .. a .. " type veth peer name " .. b)
  sh("ip link set " .. a .. " up")
end
local function fails(...) return all(is(select("#", ...), 2), is((...), nil), is(select(2, ...), "setsockopt failed")) end

-- A loopback server; returns it and its port.
local function server()
  local srv = assert(socket.tcp4())
  assert(srv:setoption("reuseaddr", true))
  assert(srv:bind("127.0.0.1", 0))
  assert(srv:listen(4))
  local _, port = srv:getsockname()
  return srv, tonumber(port)
end

-- Every TCP and UDP class: a fresh socket is bound to none, binds to lo and to a veth interface, and
-- the empty name removes the binding; success is the float 1.
case("set_get_every_class", function()
  veth("vbind0", "vbind1")
  local srv, port = server()
  local client = assert(socket.tcp4())
  assert(client:connect("127.0.0.1", port))
  local connected = assert(socket.udp4())
  assert(connected:setpeername("127.0.0.1", 9))
  local objs = { master = socket.tcp4(), server = srv, client = client,
                 unconnected = socket.udp4(), connected = connected }
  local checks = {}
  for name, o in pairs(objs) do
    local function add(got, want) checks[#checks + 1] = is(name .. " " .. tostring(got), name .. " " .. want) end
    add(o:getoption("bindtodevice"), "")
    local r = o:setoption("bindtodevice", "lo")
    add(math.type(r) .. " " .. tostring(r), "float 1.0")
    add(o:getoption("bindtodevice"), "lo")
    add(o:setoption("bindtodevice", "vbind0"), "1.0")
    add(o:getoption("bindtodevice"), "vbind0")
    add(o:setoption("bindtodevice", ""), "1.0")
    add(o:getoption("bindtodevice"), "")
    o:close()
  end
  return all(table.unpack(checks))
end)

-- The binding takes effect: bound to the veth interface, loopback is out of reach; bound to lo it is not.
case("binding_routes", function()
  veth("vroute0", "vroute1")
  local srv, port = server()
  local a = socket.tcp4()
  a:settimeout(2)
  local ok1 = a:setoption("bindtodevice", "vroute0")
  local c1, e1 = a:connect("127.0.0.1", port)
  local b = socket.tcp4()
  b:settimeout(2)
  local ok2 = b:setoption("bindtodevice", "lo")
  local c2 = b:connect("127.0.0.1", port)
  local u = socket.udp4()
  u:setoption("bindtodevice", "lo")
  local sent = u:sendto("x", "127.0.0.1", port)
  a:close(); b:close(); u:close(); srv:close()
  return all(is(ok1, 1), is(c1, nil), is(e1 ~= nil, true), is(ok2, 1), is(c2, 1), is(sent, 1))
end)

-- Names the kernel would cut (16 bytes or more, or an inner NUL) bind nothing, even when the cut name is
-- an interface; a name of no interface fails; a number is taken as its text.
case("refused_names", function()
  veth("vlongname012345", "vpeer0")
  local t, u = socket.tcp4(), socket.udp4()
  local checks = {
    is(t:setoption("bindtodevice", "vlongname012345"), 1),
    is(t:setoption("bindtodevice", ""), 1),
    fails(t:setoption("bindtodevice", "vlongname012345x")),
    fails(u:setoption("bindtodevice", "lo\0vpeer0")),
    fails(u:setoption("bindtodevice", "nosuchif0")),
    fails(u:setoption("bindtodevice", 7)),
    is(t:getoption("bindtodevice"), ""),
    is(u:getoption("bindtodevice"), ""),
  }
  return all(table.unpack(checks))
end)

case("argument_errors", function()
  local t, u = socket.tcp4(), socket.udp4()
  local ok1, e1 = pcall(t.setoption, t, "bindtodevice")
  local ok2, e2 = pcall(u.setoption, u, "bindtodevice", {})
  local ok3, e3 = pcall(t.setoption, t, "BindToDevice", "lo")
  local ok4, e4 = pcall(u.getoption, u, "bindtodevic")
  return all(is(ok1, false), is(e1:match("bad argument #3 .*string expected, got no value") ~= nil, true),
    is(ok2, false), is(e2:match("bad argument #3 .*string expected, got table") ~= nil, true),
    is(ok3, false), is(e3:match("unsupported option `BindToDevice'") ~= nil, true),
    is(ok4, false), is(e4:match("unsupported option `bindtodevic'") ~= nil, true))
end)

-- Unix-domain objects keep their own table: "bindtodevice" is an unsupported option there.
case("unix_refuses", function()
  local unix = require("socket.unix")
  local s = unix.stream and unix.stream() or unix()
  local d = unix.dgram and unix.dgram()
  local ok1, e1 = pcall(s.setoption, s, "bindtodevice", "lo")
  local checks = { is(ok1, false), is(e1:match("unsupported option `bindtodevice'") ~= nil, true) }
  if d then
    local ok3, e3 = pcall(d.setoption, d, "bindtodevice", "lo")
    checks[#checks + 1] = is(ok3, false)
    checks[#checks + 1] = is(e3:match("unsupported option `bindtodevice'") ~= nil, true)
  end
  return all(table.unpack(checks))
end)

-- Other options still reach the library; a closed socket's get and set fail with the published texts.
case("other_options_and_closed", function()
  local t = socket.tcp4()
  local r1 = t:setoption("reuseaddr", true)
  local r2 = t:getoption("reuseaddr")
  local r3 = t:setoption("keepalive", true)
  t:close()
  local g1, g2 = t:getoption("bindtodevice")
  local s1, s2 = t:setoption("bindtodevice", "lo")
  return all(is(r1, 1), is(r2, true), is(r3, 1), is(g1, nil), is(g2, "getsockopt failed"),
    is(s1, nil), is(s2, "setsockopt failed"))
end)

T.run()
