-- A bundle for the heap test: rounds of workers that each build about 20 MB of strings (small ones and
-- large ones) and end, normally or cancelled, while the main loop serves their configuration fetch. Then
-- the engine's resident memory after a collection and after c.sys.malloc_trim, beside its start, goes to
-- rec.txt as "name|ok" or "name|FAIL|detail", the figures to standard output.
local cjson = require "cjson"
local C = require "c.thread"
local S = require "c.sys"
local serve = dofile(rootpath .. "/serve.lua")
local records = dofile(rootpath .. "/records.lua")
local sleep = require("socket.core").sleep

local ROUNDS, AT_ONCE = 6, 8
local tmp, server

local record = records.record

local function status(field)
  for line in io.lines("/proc/self/status") do
    local v = line:match("^" .. field .. ":%s*(%d+)")
    if v then return tonumber(v) end
  end
end

local function tasks()
  local n = 0
  for _ in lfs.dir("/proc/self/task") do n = n + 1 end
  return n
end

-- Serves the workers' configuration fetch while waiting: pred is polled between requests.
local function conf() return '{"subtype":"sys","action":"set_conf","conf":{}}' end
local function wait(pred, secs) return serve.wait(server, conf, pred, secs or 60) end

function lcmd_boot(t) tmp = t end
function lcmd_init() end
function lcmd_errhandle(e) return debug.traceback(tostring(e), 2) end

-- A worker: 10 MB in strings of 1 kB, 10 MB in strings of 2 MiB, then it says so and ends, or waits to be
-- cancelled.
function lcmd_runmsg(text)
  local job = cjson.decode(text)
  if not job.to then return '{"ret":0}' end
  local t = {}
  for i = 1, 10000 do t[i] = string.rep(string.char(65 + i % 26), 1000) .. i end
  for i = 1, 5 do t[#t + 1] = string.rep(string.char(97 + i), 2 << 20) .. i end
  C.msgsend(math.tointeger(tonumber(job.to)), "built")
  if job.hold then
    while true do sleep(0.01) end
  end
  return '{"ret":0}'
end

function lcmd_loop()
  server = serve.listen(tmp .. "/.__scli", 64)
  server:settimeout(0.005)
  local me = C.self()
  local tasks0, rss0 = tasks(), status("VmRSS")
  local all_ended = true
  for round = 1, ROUNDS do
    local cancel = round % 2 == 0
    local ids, built = {}, 0
    for i = 1, AT_ONCE do
      ids[i] = C.run(cjson.encode({ to = tostring(me), hold = cancel }))
    end
    wait(function()
      while C.msgrecv(me) do built = built + 1 end
      return built >= AT_ONCE
    end)
    for i = 1, AT_ONCE do
      if cancel then C.cancel(ids[i]) end
    end
    for i = 1, AT_ONCE do
      all_ended = wait(function() return not C.isalive(ids[i]) end) and all_ended
    end
  end
  record("workers_ended", all_ended)
  record("threads_gone", wait(function() return tasks() <= tasks0 end, 10) ~= nil, tasks())
  collectgarbage()
  collectgarbage()
  local rss1 = status("VmRSS")
  S.malloc_trim()
  local rss2 = status("VmRSS")
  print(string.format("heap: rss at start %d kB, peak %d kB, after the rounds and a collection %d kB, after malloc_trim %d kB",
    rss0, status("VmHWM"), rss1, rss2))
  if os.getenv("HEAP_BOUNDS") ~= "0" then
    record("after_collection", rss1 <= rss0 + 32 * 1024, rss1 - rss0 .. " kB over the start")
    record("after_trim", rss2 <= rss0 + 8 * 1024, rss2 - rss0 .. " kB over the start")
  end
  record("done", true)
  server:close()
  os.exit(0)
end
