-- Bundle of the c.ssl tests against a live `openssl s_server`: the test runs the engine's unit-test role
-- as `ut <scenario> <port>`, with descriptor 3 already connected (blocking) to the server, and reads the
-- outcome from the line "RESULT|ok" or "RESULT|FAIL|detail" on standard output.
local ssl = require("c.ssl")
local socket = require("socket.core")

local function show(v) return type(v) == "string" and string.format("%q", v) or tostring(v) end
local function is(got, want, what)
  if got == want then return true end
  return false, (what or "value") .. ": got " .. show(got) .. " want " .. show(want)
end
local function same(got, want, what)
  for i = 1, math.max(#want, got.n or #got) do
    if got[i] ~= want[i] then
      return false, (what or "results") .. "[" .. i .. "]: got " .. show(got[i]) .. " want " .. show(want[i])
    end
  end
  return true
end
local function pack(...) return { n = select("#", ...), ... } end
local function check(ok, detail) if not ok then error(detail, 0) end end

-- The connection on descriptor 3, ready for the handshake with the given name (or none).
local function wrap3(name, t)
  local c = assert(ssl.wrap(3))
  check(is(c:settimeout(t or 5), true, "settimeout"))
  if name then check(is(c:sni(name), true, "sni")) end
  return c
end

-- A connection over a socket.core TCP socket: a non-blocking descriptor.
local function wrap_tcp(port)
  local tcp = assert(socket.tcp())
  tcp:settimeout(5)
  assert(tcp:connect("127.0.0.1", port))
  local c = assert(ssl.wrap(tcp:getfd()))
  tcp:setfd(-1) -- the connection owns the descriptor now
  return c
end

local function handshake_fails(name, code)
  local c = wrap3(name)
  local r = pack(c:dohandshake())
  c:close()
  return same(r, { false, "errcode (" .. code .. ")" }, "dohandshake")
end

local scenarios = {}

-- Server "good": sends "hello\r\nwo\rrld\r\n0123456789ABCDEFGHIJpartial" and stays silent.
scenarios.good = function()
  local c = assert(ssl.wrap(3))
  -- no callbacks yet: nothing goes out, and the handshake still starts from the beginning later
  check(same(pack(c:dohandshake()), { false, "errcode (-28928)" }, "early handshake"))
  check(same(pack(c:receive("*l", "pre")), { nil, "ssl_read errcode (-28928)", "pre" }, "early receive"))
  check(same(pack(c:send("x")), { nil, "ssl_write errcode (-28928)", 0 }, "early send"))
  check(is(c:settimeout(1), true))
  check(is(c:sni("localhost"), true))
  check(same(pack(c:dohandshake()), { true }, "handshake"))
  check(same(pack(c:dohandshake()), { true }, "second handshake"))
  check(is(math.type(c:getoption("recv-buffer-size")), "integer", "recv-buffer-size"))
  check(is(c:getoption("send-buffer-size") > 0, true, "send-buffer-size"))
  check(same(pack(c:receive(0)), { "", nil, nil }, "count 0 reads and keeps"))
  check(same(pack(c:receive()), { "hello", nil, nil }, "line"))
  check(same(pack(c:receive("*l")), { "world", nil, nil }, "line with CR inside"))
  check(same(pack(c:receive(5)), { "01234", nil, nil }, "count"))
  check(same(pack(c:receive("10")), { "56789ABCDE", nil, nil }, "numeric text"))
  check(same(pack(c:receive(5, "abcdef")), { "abcdef", nil, nil }, "prefix longer than count"))
  check(same(pack(c:receive(8, "abc")), { "abcFGHIJ", nil, nil }, "prefix and count"))
  local t0 = socket.gettime()
  check(same(pack(c:receive("*l", "<")), { nil, "ssl_read errcode (-26624)", "<partial" }, "cut line"))
  local waited = socket.gettime() - t0
  check(is(waited > 0.8 and waited < 3, true, "timeout of " .. waited .. " s"))
  local received, sent, age = c:getstats()
  check(same({ received, sent, math.type(age) }, { 42.0, 0.0, "float" }, "stats after receive"))
  local big = string.rep("z", 20000)
  check(same(pack(c:send(big)), { nil, "wantwrite", 16384 }, "first record"))
  check(same(pack(c:send(big, 16385)), { 3616 }, "rest"))
  check(same(pack(c:send("")), { 0 }, "empty send"))
  check(same(pack(c:send("abc", 3)), { 1 }, "last byte"))
  check(same(pack(c:send("abc", 4)), { nil, "start index overflow", 0 }, "past the end"))
  received, sent = c:getstats()
  check(same({ received, sent }, { 42.0, 20001.0 }, "stats after send"))
  check(is(c:close(), true))
  check(is(c:close(), true))
  check(is(c:getfd(), -1.0, "getfd after close"))
  check(same(pack(c:dohandshake()), { false, "errcode (-28928)" }, "handshake after close"))
  check(same(pack(c:getoption("recv-buffer-size")), { nil, "getsockopt SO_RCVBUF failed" }, "option after close"))
  check(is(c:settimeout(1), true))
  check(is(c:sni("x"), true))
end

-- The same server through a non-blocking descriptor: the script loops on want-read.
scenarios.nonblocking = function(port)
  local first = assert(socket.tcp())
  first:setfd(3)
  first:close() -- s_server serves one connection at a time: end the one on descriptor 3
  local c = wrap_tcp(port)
  check(is(c:settimeout(0), true))
  check(is(c:sni("localhost"), true))
  local wants, ok, err = 0, nil, nil
  for _ = 1, 2000 do
    ok, err = c:dohandshake()
    if ok then break end
    check(is(err == "errcode (-26880)" or err == "errcode (-26752)", true, "handshake code " .. tostring(err)))
    wants = wants + 1
    socket.select(nil, nil, 0.005)
  end
  check(is(ok, true, "handshake"))
  check(is(wants > 0, true, "the handshake had to wait"))
  io.open(rootpath .. "/handshaken", "w"):close()
  local line, e, part, waits = nil, nil, "", 0
  for _ = 1, 2000 do
    line, e, part = c:receive("*l", part)
    if line or e ~= "wantread" then break end
    waits = waits + 1
    socket.select(nil, nil, 0.005)
  end
  check(same({ line, e }, { "hello" }, "line"))
  check(is(waits > 0, true, "the receive had to wait"))
  c:close()
end

-- Server with a certificate for another name: refused with sni, accepted without.
scenarios.wrongname = function(port)
  check(handshake_fails("localhost", -9984))
  local c = wrap_tcp(port)
  local socket_fd = c:getfd()
  check(is(socket_fd >= 0, true))
  c:settimeout(5)
  local ok, err
  for _ = 1, 2000 do
    ok, err = c:dohandshake()
    if ok or (err ~= "errcode (-26880)" and err ~= "errcode (-26752)") then break end
    socket.select(nil, nil, 0.005)
  end
  check(same({ ok, err }, { true }, "without sni"))
  c:close()
end

-- sni(nil) clears a name set before, so the chain alone is checked.
scenarios.clearname = function()
  local c = wrap3("localhost")
  check(is(c:sni(nil), true))
  check(same(pack(c:dohandshake()), { true }, "after clearing the name"))
  c:close()
end

scenarios.untrusted = function() check(handshake_fails("localhost", -9984)) end

-- A server that offers only TLS 1.0: refused by the client.
scenarios.oldtls = function()
  local c = wrap3("localhost")
  local ok, err = c:dohandshake()
  c:close()
  check(is(ok, false, "handshake"))
  check(is(err:match("^errcode %(%-%d+%)$") ~= nil, true, "text " .. tostring(err)))
end

-- Server "ab", then killed after the handshake: the TCP end without close_notify gives "closed".
scenarios.eof = function()
  local c = wrap3("localhost")
  check(same(pack(c:dohandshake()), { true }, "handshake"))
  check(same(pack(c:receive(1)), { "a", nil, nil }, "first byte"))
  io.open(rootpath .. "/handshaken", "w"):close()
  check(same(pack(c:receive("*l")), { nil, "closed", "b" }, "after the peer ended"))
  c:close()
end

-- Server whose input, "bye\n" and its end, is given once the handshake is done: it sends the line and
-- closes with close_notify (a long wait: a loaded machine may be slow to run it).
scenarios.notify = function()
  local c = wrap3("localhost", 30)
  check(same(pack(c:dohandshake()), { true }, "handshake"))
  io.open(rootpath .. "/handshaken", "w"):close()
  check(same(pack(c:receive("*l")), { "bye", nil, nil }, "line"))
  check(same(pack(c:receive("*l")), { nil, "ssl_read errcode (-30848)", "" }, "close_notify"))
  c:close()
end

-- The CA file (a copy in the stage) changes after a connection was wrapped: the next wrap reads it again
-- and fails, while the connection made before keeps the set it was made with.
scenarios.reload = function()
  local c = assert(ssl.wrap(3))
  local f = assert(io.open(rootpath .. "/ca.crt", "w"))
  f:write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
  f:close()
  local tcp = assert(socket.tcp4())
  check(same(pack(ssl.wrap(tcp:getfd())), { nil, "ca_load_failed" }, "wrap after the change"))
  tcp:close()
  collectgarbage()
  collectgarbage()
  check(is(c:settimeout(5), true))
  check(is(c:sni("localhost"), true))
  check(same(pack(c:dohandshake()), { true }, "handshake with the set of before"))
  c:close()
end

-- LSSL_CA_PATH is a directory: a server is trusted as long as what the directory's file holds now says
-- so. The file rewritten in place with another CA withdraws the trust and rewritten back restores it;
-- then the file becomes a link to a link outside the directory, and retargeting that one withdraws it.
scenarios.withdraw = function(port)
  local dir = os.getenv("LSSL_CA_PATH")
  local function read(name)
    local f = assert(io.open(rootpath .. "/" .. name, "rb"))
    local s = f:read("a")
    f:close()
    return s
  end
  local good, other = read("good_ca.pem"), read("other_ca.pem")
  local function rewrite(content) -- the same file, emptied and written again
    local f = assert(io.open(dir .. "/ca.pem", "wb"))
    f:write(content)
    f:close()
  end
  local function handshake()
    local c = wrap_tcp(port)
    c:settimeout(5)
    c:sni("localhost")
    local r = pack(c:dohandshake())
    c:close()
    return r
  end
  local c = wrap3("localhost")
  check(same(pack(c:dohandshake()), { true }, "trusted"))
  c:close()
  rewrite(other)
  check(same(handshake(), { false, "errcode (-9984)" }, "file rewritten with another CA"))
  rewrite(good)
  check(same(handshake(), { true }, "file rewritten back"))
  os.remove(dir .. "/ca.pem")
  lfs.link(rootpath .. "/current", dir .. "/ca.pem", true)
  lfs.link(rootpath .. "/good_ca.pem", rootpath .. "/current", true)
  check(same(handshake(), { true }, "through links"))
  os.remove(rootpath .. "/current")
  lfs.link(rootpath .. "/other_ca.pem", rootpath .. "/current", true)
  check(same(handshake(), { false, "errcode (-9984)" }, "link retargeted"))
end

-- The CA set cannot be used: wrap fails and the descriptor stays the caller's, still connected.
scenarios.noca = function()
  check(same(pack(ssl.wrap(3)), { nil, "ca_load_failed" }, "wrap"))
  local tcp = assert(socket.tcp())
  tcp:setfd(3)
  local peer = tcp:getpeername()
  check(is(peer, "127.0.0.1", "descriptor still connected"))
end

function lcmd_init() end
function lcmd_runmsg() end
function lcmd_unittest(name, port)
  local fn = scenarios[name]
  local ok, err = pcall(function()
    if not fn then error("no scenario " .. tostring(name), 0) end
    fn(tonumber(port))
  end)
  print(ok and "RESULT|ok" or ("RESULT|FAIL|" .. tostring(err)))
  io.stdout:flush()
end
