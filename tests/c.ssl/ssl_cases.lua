-- Cases for c.ssl that need no TLS server, run by the engine's unit-test role. LSSL_CA_PATH names ca.crt
-- in the stage copy, which cases that wrap make first with the openssl command line.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all
local pack, same, raises, open_fds = T.pack, T.same, T.raises, T.open_fds
local ssl = require("c.ssl")
local socket = require("socket.core")

local function make_ca(name)
  assert(os.execute("cd '" .. rootpath .. "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256" ..
    " -nodes -keyout ca.key -out " .. (name or "ca.crt") .. " -days 2 -subj /CN=ca >/dev/null 2>&1"))
end

-- A connection over a fresh TCP socket's descriptor (not connected unless a port is given).
local function conn(port)
  local tcp = assert(socket.tcp4()) -- tcp() would make its descriptor only on connect
  if port then assert(tcp:connect("127.0.0.1", port)) end
  local fd = tcp:getfd()
  local c, err = ssl.wrap(fd)
  assert(c, err)
  tcp:setfd(-1)
  return c, fd
end

-- Connections are objects of one class with a __gc of their own.
case("connection_class", function()
  make_ca()
  local c = conn()
  local mt = getmetatable(c)
  local methods = {}
  for k in pairs(mt.__index) do methods[#methods + 1] = k end
  table.sort(methods)
  return all(is(mt, debug.getregistry()["Lssl:Connection"]), is(type(mt.__gc), "function"),
    is(tostring(c), "for the future using"),
    is(table.concat(methods, ","), "close,dohandshake,getfd,getoption,getstats,receive,send,settimeout,sni"))
end)

case("wrap_arguments", function()
  make_ca()
  local c = ssl.wrap("x") -- descriptor 0
  return all(same(pack(ssl.wrap()), { nil, "wrong format" }), same(pack(ssl.wrap(1, 2)), { nil, "wrong format" }),
    is(c:getfd(), 0.0), is(math.type(c:getfd()), "float"))
end)

-- Before settimeout no callbacks exist: nothing runs and the library's bad-input code comes back.
case("wrapped_state", function()
  make_ca()
  local c = conn()
  local received, sent, age = c:getstats()
  return all(same(pack(c:dohandshake()), { false, "errcode (-28928)" }),
    same(pack(c:receive("*l", "pre")), { nil, "ssl_read errcode (-28928)", "pre" }),
    same(pack(c:send("abc")), { nil, "ssl_write errcode (-28928)", 0 }),
    -- The age counts whole seconds: one may turn between the wrap and this call.
    same(pack(received, sent), { 0.0, 0.0 }), is(age == 0.0 or age == 1.0, true), is(math.type(age), "float"))
end)

case("receive_patterns", function()
  make_ca()
  local c = conn()
  return all(same(pack(c:receive("*a")), { nil, "not supported mode", "" }),
    same(pack(c:receive("*all", "p")), { nil, "not supported mode", "p" }),
    same(pack(c:receive("x", "pre")), { nil, "invalid mode", "pre" }),
    same(pack(c:receive("")), { nil, "invalid mode", "" }),
    same(pack(c:receive(5, "abcdef")), { "abcdef", nil, nil, n = 3 }),
    same(pack(c:receive("3", "abc")), { "abc", nil, nil, n = 3 }),
    same(pack(c.receive()), { nil, "wrong format" }),
    raises("string expected", c.receive, c, {}), raises("string expected", c.receive, c, "*l", {}))
end)

case("send_shapes", function()
  make_ca()
  local c = conn()
  return all(same(pack(c.send(c)), { nil, "wrong format", 0 }),
    same(pack(c:send("abc", 4)), { nil, "start index overflow", 0 }),
    same(pack(c:send("abc", -1)), { nil, "start index overflow", 0 }),
    raises("string expected", c.send, c, {}))
end)

case("argument_counts_and_objects", function()
  make_ca()
  local c = conn()
  return all(same(pack(c.settimeout(c)), { false, "wrong format" }),
    same(pack(c.dohandshake(c, 1)), { false, "wrong format" }), same(pack(c.sni(c)), { false, "wrong format" }),
    same(pack(c.close(c, 1)), { false, "wrong format" }), same(pack(c.getoption(c)), { nil, "wrong format" }),
    same(pack(c:getoption({})), { nil, "wrong format" }),
    raises("Lssl:Connection expected", c.getfd, {}), raises("Lssl:Connection expected", c.close, io.stdout),
    is(c:getfd() >= 0, true))
end)

case("getoption", function()
  make_ca()
  local c = conn()
  local rcv, snd = c:getoption("recv-buffer-size"), c:getoption("send-buffer-size")
  return all(is(math.type(rcv), "integer"), is(rcv > 0, true), is(snd > 0, true),
    same(pack(c:getoption("linger")), { nil, "not support this optname" }),
    same(pack(c:getoption(1)), { nil, "not support this optname" }))
end)

case("sni_names", function()
  make_ca()
  local c = conn()
  return all(is(c:sni(("a"):rep(255)), true), same(pack(c:sni(("a"):rep(256))), { false, "errcode (-28928)" }),
    same(pack(c:sni("good.example\0evil.example")), { false, "errcode (-28928)" }),
    is(c:sni(42), true), is(c:sni(nil), true), is(c:sni({}), true))
end)

case("close_and_after", function()
  make_ca()
  local c = conn()
  return all(is(c:close(), true), is(c:close(), true), is(c:getfd(), -1.0),
    same(pack(c:getoption("send-buffer-size")), { nil, "getsockopt SO_SNDBUF failed" }),
    is(c:settimeout(1), true), is(c:sni("x"), true), same(pack(c:dohandshake()), { false, "errcode (-28928)" }),
    same(pack(c:send("x")), { nil, "ssl_write errcode (-28928)", 0 }),
    same(pack(c:receive(1)), { nil, "ssl_read errcode (-28928)", "" }), is(select("#", c:getstats()), 3))
end)

-- The CA file is read again when it changes: broken, the next wrap fails; made again, it works.
case("ca_file_changes", function()
  make_ca()
  local a = pack(ssl.wrap(socket.tcp4():getfd()))
  local f = assert(io.open(rootpath .. "/ca.crt", "a"))
  f:write("junk")
  f:close()
  local b = pack(ssl.wrap(socket.tcp4():getfd())) -- still parses: certificates beside junk are kept
  os.remove(rootpath .. "/ca.crt")
  local c = pack(ssl.wrap(socket.tcp4():getfd()))
  make_ca()
  local d = pack(ssl.wrap(socket.tcp4():getfd()))
  return all(is(a.n, 1), is(b.n, 1), same(c, { nil, "ca_load_failed" }), is(d.n, 1),
    is(tostring(d[1]), "for the future using"))
end)

local function read(name)
  local f = assert(io.open(rootpath .. "/" .. name, "rb"))
  local s = f:read("a")
  f:close()
  return s
end
local function rewrite(name, content) -- in place: the same file, truncated and written again
  local f = assert(io.open(rootpath .. "/" .. name, "r+b"))
  f:write(content)
  f:close()
end
local function wraps() return pack(ssl.wrap(socket.tcp4():getfd())).n == 1 end

-- LSSL_CA_PATH (ca.crt) is a directory whose file is rewritten in place, with the same size and within
-- the file system's clock tick: the set is read again every time.
case("ca_directory_file_rewritten_in_place", function()
  lfs.mkdir(rootpath .. "/ca.crt")
  make_ca("ca.crt/a.pem")
  local good = read("ca.crt/a.pem")
  local junk = good:gsub("\n[A-Za-z0-9+/]", "\n!")
  local a = wraps()
  rewrite("ca.crt/a.pem", junk)
  local b = wraps()
  rewrite("ca.crt/a.pem", good)
  local c = wraps()
  return all(is(#junk, #good), is(a, true), is(b, false), is(c, true))
end)

-- A link inside the directory whose target, a link outside it, is retargeted: the directory itself
-- does not change.
case("ca_directory_link_retargeted", function()
  make_ca("good.pem")
  local f = io.open(rootpath .. "/junk.pem", "w")
  f:write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
  f:close()
  lfs.mkdir(rootpath .. "/ca.crt")
  lfs.link(rootpath .. "/current", rootpath .. "/ca.crt/a.pem", true)
  local function point(to)
    os.remove(rootpath .. "/current")
    lfs.link(rootpath .. "/" .. to, rootpath .. "/current", true)
  end
  point("good.pem")
  local a = wraps()
  point("junk.pem")
  local b = wraps()
  point("good.pem")
  local c = wraps()
  return all(is(a, true), is(b, false), is(c, true))
end)

-- A set whose files are all older than the settling second is trusted by its status alone, as on a
-- running gateway: each change below comes after such a set was read, and the next wrap must see it. The
-- change times cannot be set back, so the fixtures are made first and the case waits until they are old.
-- ca.crt is a link to each set in turn (followed: only the set's own status counts).
-- { set (ca.crt points to it), change made after a settled read }
local settled_changes = {
  { "file_set/ca.pem", function() rewrite("file_set/ca.pem", read("junk.pem")) end },
  -- The layout of the system's certificate directory: an entry is a link to a file outside it, here a
  -- link (current) that is pointed at another file.
  { "dir_retargeted", function()
    os.remove(rootpath .. "/current")
    lfs.link(rootpath .. "/junk.pem", rootpath .. "/current", true)
  end },
  { "dir_target_rewritten", function() rewrite("outside.pem", read("junk.pem")) end },
}
case("ca_settled_set_changes", function()
  make_ca("good.pem")
  local good = read("good.pem")
  local function put(name, content)
    local f = assert(io.open(rootpath .. "/" .. name, "wb"))
    f:write(content)
    f:close()
  end
  put("junk.pem", (good:gsub("\n[A-Za-z0-9+/]", "\n!"))) -- same size, no certificate
  lfs.mkdir(rootpath .. "/file_set")
  put("file_set/ca.pem", good)
  lfs.mkdir(rootpath .. "/dir_retargeted")
  lfs.link(rootpath .. "/good.pem", rootpath .. "/current", true)
  lfs.link(rootpath .. "/current", rootpath .. "/dir_retargeted/a.pem", true)
  lfs.mkdir(rootpath .. "/dir_target_rewritten")
  put("outside.pem", good)
  lfs.link(rootpath .. "/outside.pem", rootpath .. "/dir_target_rewritten/a.pem", true)
  -- Settled once no status time is within a second of the wrap's clock.
  local made = os.time()
  while os.time() < made + 2 do socket.sleep(0.1) end
  local checks = {}
  for _, c in ipairs(settled_changes) do
    os.remove(rootpath .. "/ca.crt")
    lfs.link(rootpath .. "/" .. c[1], rootpath .. "/ca.crt", true)
    local before = wraps()
    c[2]()
    checks[#checks + 1] = is(c[1] .. ": " .. tostring(before) .. " " .. tostring(wraps()), c[1] .. ": true false")
  end
  return all(table.unpack(checks))
end)

-- Neither a regular file nor a directory: refused at once, never read. Inside a directory such entries
-- are skipped, without blocking, beside the certificates that are there.
case("ca_path_fifo_device_socket", function()
  local function took(fn)
    local t0 = socket.gettime()
    local r = pack(fn())
    return r, socket.gettime() - t0
  end
  local function at(target)
    os.remove(rootpath .. "/ca.crt")
    if target then lfs.link(target, rootpath .. "/ca.crt", true) end
  end
  local checks = {}
  at(nil)
  os.execute("mkfifo '" .. rootpath .. "/ca.crt'")
  local unix = require("socket.unix").stream()
  assert(unix:bind(rootpath .. "/sock"))
  for _, target in ipairs({ false, "/dev/null", "/dev/zero", rootpath .. "/sock" }) do
    if target then at(target) end
    local r, secs = took(function() return ssl.wrap(socket.tcp4():getfd()) end)
    checks[#checks + 1] = same(r, { nil, "ca_load_failed" })
    checks[#checks + 1] = is(secs < 1, true)
  end
  at(nil)
  lfs.mkdir(rootpath .. "/ca.crt")
  make_ca("ca.crt/a.pem")
  os.execute("mkfifo '" .. rootpath .. "/ca.crt/b.pem'")
  lfs.link("/dev/zero", rootpath .. "/ca.crt/c.pem", true)
  local r, secs = took(function() return ssl.wrap(socket.tcp4():getfd()) end)
  checks[#checks + 1] = is(r.n, 1)
  checks[#checks + 1] = is(secs < 1, true)
  return all(table.unpack(checks))
end)

-- A silent peer: the handshake waits for the server's answer one timeout long, then fails.
case("handshake_timeout", function()
  make_ca()
  local srv = assert(socket.tcp())
  assert(srv:bind("127.0.0.1", 0))
  assert(srv:listen(4))
  local _, port = srv:getsockname()
  local c = conn(port)
  local peer = srv:accept()
  c:settimeout(1)
  local t0 = socket.gettime()
  local r = pack(c:dohandshake())
  local waited = socket.gettime() - t0
  peer:close()
  return all(same(r, { false, "errcode (-26624)" }), is(waited > 0.8 and waited < 3, true))
end)

-- Connections closed, collected, or never made leave no descriptor and no memory behind.
case("descriptors_and_memory_flat", function()
  make_ca()
  local function round()
    for _ = 1, 20 do
      local c = conn()
      c:close()
      conn() -- left to the collector
    end
    collectgarbage()
    collectgarbage()
  end
  round()
  local fds, mem = open_fds(), collectgarbage("count")
  for _ = 1, 5 do round() end
  return all(is(open_fds(), fds), is(collectgarbage("count") < mem + 64, true))
end)

T.run()
