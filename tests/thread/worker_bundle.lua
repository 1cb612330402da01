-- A bundle for the worker tests, run by the engine itself. The main loop serves tmp/.__scli (which the
-- workers' configuration fetch reaches) and, between requests, runs the scenario named by the environment
-- variable WORKER_CASE; each check goes to rec.txt as "name|ok" or "name|FAIL|detail", then the engine
-- exits. Workers run the same bundle: their lcmd_runmsg keeps the set_log text and the configuration they
-- are given and runs the job in their message.
local cjson = require "cjson"
local unix = require "socket.unix"
local sleep = require("socket.core").sleep
local C = require "c.thread"
local S = require "c.sys"

local REC = rootpath .. "/rec.txt"
local state = { tmp = nil, setlog = nil, conf = nil, served = 0 }
local server

local function record(name, ok, detail)
  local f = io.open(REC, "a")
  f:write(name, "|", ok and "ok" or ("FAIL|" .. tostring(detail)), "\n")
  f:close()
end

local function check(name, got, want)
  if got == want then return record(name, true) end
  record(name, false, "got " .. tostring(got) .. " want " .. tostring(want))
end

-- ---- the socket the workers fetch their configuration from ----

local function serve_one()
  local conn = server:accept()
  if not conn then return false end
  conn:settimeout(5)
  local hdr = conn:receive(4)
  if hdr then
    local body = conn:receive((string.unpack("=I4", hdr)))
    local msg = body and cjson.decode(body) or {}
    local reply
    if msg.action == "get_conf_master_sync" and state.bad_conf then
      reply = "no json"
    elseif msg.action == "get_conf_master_sync" then
      state.served = state.served + 1
      reply = cjson.encode({ subtype = "sys", action = "set_conf", conf = { from = "master", n = state.served } })
    else
      reply = cjson.encode({ ret = -1 })
    end
    conn:send(string.pack("=s4", reply))
  end
  conn:close()
  return true
end

local function open_server()
  local path = state.tmp .. "/.__scli"
  os.remove(path)
  server = unix.stream()
  assert(server:bind(path))
  assert(server:listen(1024))
  server:settimeout(0.005)
end

-- Serves requests while waiting: pred is polled between them.
local function wait(pred, secs)
  local deadline = os.time() + (secs or 20)
  while os.time() <= deadline do
    local v = pred()
    if v then return v end
    if server then
      while serve_one() do end
    else
      sleep(0.005)
    end
  end
  return nil
end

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
  C.cancel(id)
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

function lcmd_loop()
  open_server()
  local name = os.getenv("WORKER_CASE")
  local ok, err = pcall(scenarios[name])
  if not ok then record("scenario_" .. tostring(name), false, err) end
  record("done", true)
  server:close()
  os.exit(0)
end
