-- A bundle for the worker tests, run by the engine itself. The main loop serves tmp/.__scli (which the
-- workers' configuration fetch reaches) and, between requests, runs the scenario named by the environment
-- variable WORKER_CASE; each check goes to rec.txt as "name|ok" or "name|FAIL|detail", then the engine
-- exits. Workers run the same bundle: their lcmd_runmsg keeps the set_log text and the configuration they
-- are given and runs the job in their message.
local cjson = require "cjson"
local unix = require "socket.unix"
local serve = dofile(rootpath .. "/serve.lua")
local records = dofile(rootpath .. "/records.lua")
local packets = dofile(rootpath .. "/packets.lua")
local sleep = require("socket.core").sleep
local C = require "c.thread"
local S = require "c.sys"
local F = require "c.file"
local CR = require "c.crypto"
local SK = require "c.socket"
local socket = require "socket.core"

local unix_stream = unix.stream
local state = { tmp = nil, setlog = nil, conf = nil, served = 0 }
local server

local record, check = records.record, records.check

-- ---- the socket the workers fetch their configuration from ----

local function answer(body)
  local msg = cjson.decode(body)
  if msg.action == "get_conf_master_sync" and state.bad_conf then
    return "no json"
  elseif msg.action == "get_conf_master_sync" then
    state.served = state.served + 1
    return cjson.encode({ subtype = "sys", action = "set_conf", conf = { from = "master", n = state.served } })
  end
  return cjson.encode({ ret = -1 })
end

local function open_server()
  server = serve.listen(state.tmp .. "/.__scli", 1024)
  server:settimeout(0.005)
end

-- Serves requests while waiting: pred is polled between them.
local function wait(pred, secs) return serve.wait(server, answer, pred, secs or 20) end

local function ended(id) return wait(function() return not C.isalive(id) end) end

-- SIGINT in the blocked set of a thread's status (the calling thread's when task is nil).
local function sigint_blocked(task)
  local f = io.open(task and ("/proc/self/task/" .. task .. "/status") or "/proc/thread-self/status")
  for line in f:lines() do
    local m = line:match("^SigBlk:%s*(%x+)")
    if m then
      f:close()
      return (tonumber(m, 16) & 2) ~= 0
    end
  end
  f:close()
end

-- ---- worker side ----

local jobs = {}

function jobs.report(job)
  C.msgsend(job.to, cjson.encode({ self = tostring(C.self()), setlog = state.setlog, conf = state.conf or cjson.null,
    alive = C.isalive(C.self()), starter_alive = C.isalive(job.to), sigint_blocked = sigint_blocked() }))
  -- stays until the starter says so, so that it is seen alive
  for _ = 1, 2000 do
    if C.msgrecv(C.self()) then return end
    sleep(0.005)
  end
end

function jobs.echo(job)
  local me = C.self()
  for _ = 1, 6000 do
    local m = C.msgrecv(me)
    if m == "stop" then return end
    if m then C.msgsend(job.to, job.n .. ":" .. m) else sleep(0.005) end
  end
end

function jobs.busy(job)
  -- the state's closing runs this finaliser: the file shows that the clean-up closed the state
  state.marker = setmetatable({}, { __gc = function() io.open(job.closed, "w"):close() end })
  C.msgsend(job.to, "started")
  while true do sleep(0.01) end
end

function jobs.fail() error("job failed on purpose") end

-- A finaliser that waits: a cancel asked meanwhile acts after it, never inside it.
function jobs.gc_wait(job)
  setmetatable({}, { __gc = function()
    C.msgsend(job.to, "in finaliser")
    sleep(0.3)
    socket.select(nil, nil, 0.1)
    io.open(job.done, "w"):close()
  end })
  collectgarbage()
  while true do end
end

-- A worker's chunk that waits: a cancel asked meanwhile acts once the state is the worker's, which then
-- closes it (the finaliser writes the file).
local slow = io.open(rootpath .. "/slow_chunk")
if slow then
  slow:close()
  os.remove(rootpath .. "/slow_chunk")
  chunk_marker = setmetatable({}, { __gc = function() io.open(rootpath .. "/slow_chunk_closed", "w"):close() end })
  sleep(0.3)
end

-- Made while the bundle's chunk runs, before any message: a busy loop inside it must still be cancellable.
local chunk_spinner = coroutine.create(function() while true do end end)

-- Each blocks for a minute or for ever in one kind of wait, once it has said so.
local waits = {}
function waits.busy() local x = 0 while true do x = x + 1 end end
function waits.coroutine() coroutine.wrap(function() while true do end end)() end
function waits.chunk_coroutine() coroutine.resume(chunk_spinner) end
function waits.poll() local me = C.self() while true do C.msgrecv(me) sleep(0.01) end end
function waits.sleep() sleep(60) end
local function listener()
  local srv = socket.tcp4()
  assert(srv:bind("127.0.0.1", 0))
  assert(srv:listen(4))
  return srv
end
function waits.select() socket.select({ listener() }, nil, 60) end
function waits.accept() listener():accept() end
function waits.receive()
  local srv = listener()
  local cli = socket.tcp4()
  assert(cli:connect(srv:getsockname()))
  local peer = srv:accept()
  cli:receive("*l")
  return peer
end
function waits.udp_receive()
  local u = socket.udp()
  assert(u:setsockname("127.0.0.1", 0))
  u:receive()
end
function waits.udp_receivefrom()
  local u = socket.udp()
  assert(u:setsockname("127.0.0.1", 0))
  u:receivefrom()
end
function waits.unix_receivefrom(job)
  local u = unix.dgram()
  assert(u:bind(job.path))
  u:receivefrom()
end
function waits.unix_accept(job)
  local u = unix_stream()
  assert(u:bind(job.path))
  assert(u:listen(4))
  u:accept()
end
-- The waits that a worker's state makes raw honour the object's timeouts: the per-operation one, the
-- total one, whichever ends first, and those of a class without gettimeout (a Unix stream).
function jobs.timed(job)
  local r = {}
  local function timed(name, obj)
    local t0 = socket.gettime()
    local _, err = obj[name == "udp" and "receive" or "accept"](obj)
    r[name] = { err = err, took = socket.gettime() - t0 }
  end
  local srv = listener()
  srv:settimeout(0.2)
  timed("accept", srv)
  local u = socket.udp()
  assert(u:setsockname("127.0.0.1", 0))
  u:settimeout(5)
  u:settimeout(0.2, "t")
  timed("udp", u)
  local us = unix_stream()
  assert(us:bind(job.path))
  assert(us:listen(4))
  us:settimeout(5)
  us:settimeout(0.2, "t")
  timed("unix", us)
  C.msgsend(job.to, cjson.encode(r))
end
function waits.ssl_handshake()
  local srv = listener()
  local cli = socket.tcp4()
  assert(cli:connect(srv:getsockname()))
  local peer = srv:accept()
  local c = assert(require("c.ssl").wrap(cli:getfd()))
  cli:setfd(-1)
  c:settimeout(60)
  c:dohandshake()
  return peer
end
function waits.pcap_next()
  local h = assert(require("pcap").open_live("lo", 0, false, 60000))
  h:next()
end

function jobs.wait(job)
  local w = waits[job.kind]
  C.msgsend(job.to, "waiting")
  w(job)
end

-- Everything a script holds descriptors or memory for, over and over, until the worker is cancelled: a
-- copy, a file's digest, io and lfs, loopback TCP, raw sends, the queue, protocol descriptors, a capture,
-- an exchange with the main loop and a TLS handshake that waits.
function jobs.churn(job)
  local dir, n, me = job.dir, job.n, C.self()
  local pkt = packets.udp(9, "churn")
  C.msgsend(job.to, "started")
  local step = n
  while true do
    step = step + 1
    local k = step % 11
    if k == 0 then
      F.copy_file(dir .. "/src.bin", dir .. "/out/copy" .. n)
    elseif k == 1 then
      CR.md5sum(dir .. "/src.bin")
    elseif k == 2 then
      local f = io.open(dir .. "/out/io" .. n, "w")
      if f then
        f:write(("x"):rep(4096))
        f:close()
      end
      for _ in io.lines(dir .. "/lines.txt") do end
    elseif k == 3 then
      for name in lfs.dir(dir .. "/list") do lfs.attributes(dir .. "/list/" .. name, "size") end
    elseif k == 4 then
      local srv = socket.tcp4()
      srv:bind("127.0.0.1", 0)
      srv:listen(8)
      local _, port = srv:getsockname()
      local cli = socket.tcp4()
      cli:settimeout(1)
      srv:settimeout(1)
      cli:connect("127.0.0.1", port)
      local peer = srv:accept()
      if peer then
        peer:send("ping\n")
        cli:receive("*l")
        peer:close()
      end
      cli:close()
      srv:close()
    elseif k == 5 then
      SK.raw_iudp_send(pkt, "127.0.0.1", 9)
      SK.raw_pip_send(("\0"):rep(14) .. pkt, ("\0"):rep(6), 1)
    elseif k == 6 then
      C.msgrecv(me)
      sleep(0.001)
    elseif k == 7 then
      require("pb").loadfile(dir .. "/shop.pb")
    elseif k == 8 then
      local h = require("pcap").open_live("lo", 0, false, 10)
      if h then h:close() end
    elseif k == 9 then
      S.lcmd_client(state.tmp, '{"subtype":"sys","action":"ping"}')
    else
      -- a TLS handshake with a peer that never answers: a second's wait for its first record
      local srv = socket.tcp4()
      srv:bind("127.0.0.1", 0)
      srv:listen(1)
      local cli = socket.tcp4()
      cli:connect(srv:getsockname())
      local peer = srv:accept()
      local c = require("c.ssl").wrap(cli:getfd())
      if c then
        cli:setfd(-1)
        c:settimeout(1)
        c:dohandshake()
        c:close()
      end
      cli:close()
      if peer then peer:close() end
      srv:close()
    end
  end
end

-- ---- entry functions ----

function lcmd_boot(tmp) state.tmp = tmp end

function lcmd_init()
  if os.getenv("WORKER_CASE") ~= "early" then return end
  -- started before the main loop runs: the configuration fetch is refused, the message still runs
  local me = C.self()
  local id = C.run(cjson.encode({ job = "report", to = tostring(me) }))
  local got = wait(function() return C.msgrecv(me) end, 20)
  C.msgsend(id, "go")
  local r = got and cjson.decode(got) or {}
  check("early_worker_reports", got ~= nil, true)
  check("early_worker_has_no_conf", r.conf, cjson.null)
  check("early_worker_setlog", r.setlog ~= nil, true)
  check("early_worker_sees_main_thread_alive", r.starter_alive, true)
  ended(id)
end

function lcmd_runmsg(text)
  local msg = cjson.decode(text)
  -- thread ids travel as text: JSON numbers would round them
  msg.to = msg.to and math.tointeger(tonumber(msg.to))
  if msg.action == "set_log" and msg.isthread then
    state.setlog = text
  elseif msg.action == "set_conf" then
    state.conf = msg.conf
  elseif msg.job then
    jobs[msg.job](msg)
  end
  return cjson.encode({ ret = 0 })
end

function lcmd_errhandle(e) return debug.traceback(tostring(e), 2) end

-- ---- scenarios, on the main loop ----

local scenarios = {}

function scenarios.early() end

function scenarios.exchange()
  local me = C.self()
  local log = rootpath .. "/engine.log"
  local function start_report(name)
    local n0 = C.show_run_allcnt()
    local id = C.run(cjson.encode({ job = "report", to = tostring(me) }))
    local got = wait(function() return C.msgrecv(me) end)
    local r = got and cjson.decode(got) or {}
    check(name .. "_counted", C.show_run_allcnt(), n0 + 1)
    check(name .. "_self_is_run_id", r.self, tostring(id))
    check(name .. "_alive_inside", r.alive, true)
    check(name .. "_sees_loop_thread_alive", r.starter_alive, true)
    check(name .. "_alive_outside", C.isalive(id), true)
    check(name .. "_blocks_sigint", r.sigint_blocked, true)
    C.msgsend(id, "go")
    check(name .. "_ended", ended(id), true)
    check(name .. "_not_alive_after", C.isalive(id), false)
    return r
  end
  local f = io.open("/proc/self/stat")
  local pid = f:read("n")
  f:close()
  check("loop_thread_blocks_sigint", sigint_blocked(), true)
  -- the main thread blocks every signal for a moment while it creates this thread: wait that out
  check("main_thread_takes_sigint", wait(function() return not sigint_blocked(pid) end, 3), true)
  S.set_log("debug", log)
  local a = start_report("with_file")
  S.set_log("info")
  check("with_file_setlog", a.setlog, '{"subtype":"sys","action":"set_log","isthread":true,"tag":"[thread]",' ..
    '"level":"debug","file":"' .. log .. '"}')
  check("with_file_conf", type(a.conf) == "table" and a.conf.from, "master")
  local b = start_report("stdout")
  check("stdout_setlog", b.setlog, '{"subtype":"sys","action":"set_log","isthread":true,"tag":"[thread]",' ..
    '"level":"info"}')
  check("stdout_conf", type(b.conf) == "table" and b.conf.from, "master")

  -- a log path with a double quote makes a set_log text that is no JSON: it is sent all the same, its
  -- failure is logged, and the worker goes on
  local quoted = rootpath .. '/a"b.log'
  S.set_log("info", quoted)
  local q = start_report("quoted")
  S.set_log("info")
  local f = io.open(quoted)
  local text = f and f:read("a") or ""
  if f then f:close() end
  check("quoted_setlog_failure_logged", text:find("][fatal][thread_set_log]: pcall lcmd_runmsg failed :", 1, true) ~= nil, true)
  check("quoted_worker_went_on", type(q.conf) == "table" and q.conf.from, "master")
  check("quoted_no_setlog_kept", q.setlog, nil)

  -- a configuration that fails in the worker is logged, and the message still runs
  state.bad_conf = true
  local bad = start_report("bad_conf")
  state.bad_conf = false
  check("bad_conf_message_ran", bad.conf, cjson.null)

  -- a failing message is logged by the worker, which still closes its state
  local id = C.run(cjson.encode({ job = "fail" }))
  check("failing_worker_ends", ended(id), true)
  check("queue_left_empty", #C.msgshow(), 0)
end

local function fd_count()
  local n = 0
  for _ in lfs.dir("/proc/self/fd") do n = n + 1 end
  return n
end

function scenarios.cancel()
  local me = C.self()
  local closed = rootpath .. "/closed"
  local id = C.run(cjson.encode({ job = "busy", to = tostring(me), closed = closed }))
  check("busy_started", wait(function() return C.msgrecv(me) end), "started")
  check("busy_alive", C.isalive(id), true)
  -- The id is the last argument: a live one before it or an unknown one after it changes nothing.
  check("busy_alive_id_last", tostring(C.isalive(0, id)) .. " " .. tostring(C.isalive(id, 0)), "true false")
  C.cancel(id, 0)
  sleep(0.05)
  check("busy_not_cancelled_as_first", C.isalive(id), true)
  C.cancel(0, id)
  check("busy_cancelled", ended(id), true)
  check("busy_state_closed", io.open(closed) ~= nil, true)
  C.cancel(id)  -- ended: nothing happens
  C.cancel(me)  -- the loop thread is no worker: left alone
  sleep(0.05)
  check("loop_thread_alive", C.isalive(me), true)

  -- cancelled at once, mostly while the state is being assembled or booted
  local ids = {}
  for i = 1, 40 do
    ids[i] = C.run(cjson.encode({ job = "busy", to = "-1", closed = rootpath .. "/closed" .. i }))
    C.cancel(ids[i])
  end
  local all_ended = true
  for i = 1, 40 do all_ended = ended(ids[i]) and all_ended end
  check("early_cancels_end", all_ended, true)
  C.msgflush()

  io.open(rootpath .. "/slow_chunk", "w"):close()
  local slow = C.run(cjson.encode({ job = "report", to = "-1" }))
  local t_end = socket.gettime() + 0.1
  wait(function() return socket.gettime() > t_end end)
  C.cancel(slow)
  check("slow_chunk_cancelled", ended(slow), true)

  local done = rootpath .. "/finaliser_done"
  local gc = C.run(cjson.encode({ job = "gc_wait", to = tostring(me), done = done }))
  check("finaliser_started", wait(function() return C.msgrecv(me) end), "in finaliser")
  C.cancel(gc)
  check("finaliser_worker_cancelled", ended(gc), true)
  check("finaliser_ran_to_its_end", io.open(done) ~= nil, true)
  check("slow_chunk_state_closed", io.open(rootpath .. "/slow_chunk_closed") ~= nil, true)
end

function scenarios.load()
  local me = C.self()
  local WORKERS, EACH = 200, 5
  local fds_before = fd_count()
  for round = 1, 2 do
    local ids = {}
    for n = 1, WORKERS do
      ids[n] = C.run(cjson.encode({ job = "echo", to = tostring(me), n = n }))
      if ids[n] == 0 then check("run_" .. n, ids[n] ~= 0, true) end
    end
    for k = 1, EACH do
      for n = 1, WORKERS do C.msgsend(ids[n], "m" .. k) end
    end
    for n = 1, WORKERS do C.msgsend(ids[n], "stop") end
    local got, seen = {}, 0
    wait(function()
      while true do
        local m = C.msgrecv(me)
        if not m then break end
        local n, k = m:match("^(%d+):m(%d+)$")
        n, k = tonumber(n), tonumber(k)
        if n and k == (got[n] or 0) + 1 then got[n] = k else got.bad = m end
        seen = seen + 1
      end
      return seen >= WORKERS * EACH
    end, 60)
    local ended_all = true
    for n = 1, WORKERS do ended_all = ended(ids[n]) and ended_all end
    check("round" .. round .. "_all_echoed_in_order", seen, WORKERS * EACH)
    check("round" .. round .. "_no_stray", got.bad, nil)
    check("round" .. round .. "_workers_ended", ended_all, true)
    check("round" .. round .. "_conf_fetched", state.served >= round * WORKERS, true)
    check("round" .. round .. "_queue_empty", #C.msgshow(), 0)
  end
  check("descriptors_flat", fd_count(), fds_before)
end

-- A worker cancelled in each kind of wait ends within 100 ms (PROMPT_LIMIT seconds when given). A loaded
-- machine may leave a thread unscheduled for longer: a kind gets three tries, a wait that does not act on
-- a cancel fails them all.
-- The CA set of the workers' TLS connections (LSSL_CA_PATH).
local function make_ca()
  assert(os.execute("cd '" .. rootpath .. "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256" ..
    " -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ca >/dev/null 2>&1"))
end

function scenarios.prompt()
  local me = C.self()
  local limit = tonumber(os.getenv("PROMPT_LIMIT")) or 0.1
  make_ca()
  local function try(kind, n)
    local id = C.run(cjson.encode({ job = "wait", kind = kind, to = tostring(me),
      path = rootpath .. "/u_" .. kind .. n }))
    local said = wait(function() return C.msgrecv(me) end)
    local t_end = socket.gettime() + 0.1
    wait(function() return socket.gettime() > t_end end)
    local waiting = said == "waiting" and C.isalive(id)
    local t0 = socket.gettime()
    C.cancel(id)
    while C.isalive(id) and socket.gettime() - t0 < 1 do sleep(0.001) end
    return waiting, socket.gettime() - t0
  end
  for _, kind in ipairs({ "busy", "coroutine", "chunk_coroutine", "poll", "sleep", "select", "accept", "receive",
    "udp_receive", "udp_receivefrom", "unix_receivefrom", "unix_accept", "ssl_handshake", "pcap_next" }) do
    local waiting, took
    for n = 1, 3 do
      waiting, took = try(kind, n)
      if not waiting or took < limit then break end
    end
    check("prompt_" .. kind, waiting and took < limit, true)
    if took >= limit then record("prompt_" .. kind .. "_took", false, took) end
  end
end

function scenarios.timed()
  local me = C.self()
  C.run(cjson.encode({ job = "timed", to = tostring(me), path = rootpath .. "/u_timed" }))
  local got = wait(function() return C.msgrecv(me) end)
  local r = got and cjson.decode(got) or {}
  for _, name in ipairs({ "accept", "udp", "unix" }) do
    local w = r[name] or {}
    record("timed_" .. name, w.err == "timeout" and w.took >= 0.19 and w.took < 1.5,
      tostring(w.err) .. " after " .. tostring(w.took))
  end
end

local function proc_counts()
  local fds, tasks, rss = fd_count(), 0, nil
  for _ in lfs.dir("/proc/self/task") do tasks = tasks + 1 end
  for line in io.lines("/proc/self/status") do
    rss = rss or tonumber(line:match("^VmRSS:%s*(%d+)"))
  end
  return fds, tasks, rss
end

-- Batches of workers that churn through files, directories, loopback sockets and raw sends, each
-- cancelled at a random moment once it runs; afterwards the process holds what it held before.
function scenarios.stress()
  local me = C.self()
  local dir = rootpath .. "/stress"
  for _, d in ipairs({ dir, dir .. "/out", dir .. "/list" }) do lfs.mkdir(d) end
  local f = io.open(dir .. "/src.bin", "wb")
  f:write(("0123456789abcdef"):rep(16384))
  f:close()
  f = io.open(dir .. "/lines.txt", "w")
  for i = 1, 200 do f:write("line ", i, "\n") end
  f:close()
  for i = 1, 20 do io.open(dir .. "/list/f" .. i, "w"):close() end
  os.rename(rootpath .. "/shop.pb", dir .. "/shop.pb")
  make_ca()
  math.randomseed(os.time())

  local BATCH = 25
  local function round()
    local ids, started = {}, 0
    for i = 1, BATCH do
      ids[i] = C.run(cjson.encode({ job = "churn", to = tostring(me), dir = dir, n = i }))
    end
    wait(function()
      while C.msgrecv(me) do started = started + 1 end
      return started >= BATCH
    end)
    local at, t0, left = {}, socket.gettime(), BATCH
    for i = 1, BATCH do at[i] = math.random() * 0.04 end
    while left > 0 do
      local now = socket.gettime() - t0
      for i = 1, BATCH do
        if at[i] and now >= at[i] then
          C.cancel(ids[i])
          at[i] = nil
          left = left - 1
        end
      end
      sleep(0.0005)
    end
    local all_ended = true
    for i = 1, BATCH do all_ended = ended(ids[i]) and all_ended end
    C.msgflush()
    return all_ended
  end
  local function settled(tasks)
    collectgarbage()
    collectgarbage()
    wait(function() local _, t = proc_counts() return t <= tasks end, 10)
    return proc_counts()
  end

  -- the first rounds load libraries and grow the heap to its working size
  local _, tasks0 = proc_counts()
  for _ = 1, 4 do round() end
  local fds0, _, rss0 = settled(tasks0)
  local rounds_ok = true
  for _ = 1, 16 do rounds_ok = round() and rounds_ok end
  local fds, tasks, rss = settled(tasks0)
  check("stress_workers_ended", rounds_ok, true)
  check("stress_descriptors", fds, fds0)
  check("stress_threads", tasks, tasks0)
  -- A tenth of the start and 2 MB: the heap gives its free memory back, so the start is a few MB and the
  -- per-thread heaps' own noise is a fixed part; a state lost per cancelled worker would be tens of MB.
  check("stress_rss", rss <= rss0 * (tonumber(os.getenv("STRESS_RSS_LIMIT")) or 1.1) + 2048, true)
  record("stress_figures", true)
  print(string.format("stress: fds %d -> %d, threads %d -> %d, rss %d -> %d kB", fds0, fds, tasks0, tasks, rss0, rss))
end

function lcmd_loop()
  open_server()
  local name = os.getenv("WORKER_CASE")
  local ok, err = pcall(scenarios[name])
  if not ok then record("scenario_" .. tostring(name), false, err) end
  record("done", true)
  server:close()
  os.exit(0)
end
