-- A bundle for the heap tests: rounds of workers that build strings and end, normally or cancelled, while
-- the main loop serves their configuration fetch. Then the engine's resident memory after a collection and
-- after c.sys.malloc_trim, beside its start, goes to rec.txt as "name|ok" or "name|FAIL|detail", the
-- figures to standard output. HEAP_SCENARIO names the rounds (a row of SCENARIOS; "large" when unset);
-- HEAP_BOUNDS=0 runs them without checking the bounds.
local cjson = require "cjson"
local C = require "c.thread"
local S = require "c.sys"
local serve = dofile(rootpath .. "/serve.lua")
local records = dofile(rootpath .. "/records.lua")
local sleep = require("socket.core").sleep

-- rounds: the number of workers of each; what each builds: `small` strings of 1 kB and `big` of 2 MiB;
-- how a round ends (ending(round)): "self" once built, "told" once the whole round has built, so that all
-- of it runs at once, "cancel" by cancellation once the whole round has built; the bounds over the start
-- in kB, after the rounds and a collection, and after malloc_trim as well (nil: not checked).
local SCENARIOS = {
  -- workers of 20 MB, whose heaps grow past the trim threshold
  large = {
    rounds = { 8, 8, 8, 8, 8, 8 },
    small = 10000,
    big = 5,
    ending = function(round) return round % 2 == 0 and "cancel" or "self" end,
    after_collection = 32 * 1024,
    after_trim = 8 * 1024,
  },
  -- bursts of small workers (2 MB, the usual size), from 8 to 60 at once: each thread that runs beside
  -- others may get a heap of its own
  burst = {
    rounds = { 31, 60, 8, 47, 60, 17, 40, 60, 10, 33, 56, 26, 60, 19, 42, 60, 12, 35, 58, 60 },
    small = 2000,
    big = 0,
    ending = function() return "told" end,
    after_trim = 4 * 1024,
  },
}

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

-- A worker: builds its strings, says so, and ends as its job says.
function lcmd_runmsg(text)
  local job = cjson.decode(text)
  if not job.to then return '{"ret":0}' end
  local t = {}
  for i = 1, job.small do t[i] = string.rep(string.char(65 + i % 26), 1000) .. i end
  for i = 1, job.big do t[#t + 1] = string.rep(string.char(97 + i), 2 << 20) .. i end
  C.msgsend(math.tointeger(tonumber(job.to)), "built")
  if job.ending == "cancel" then
    while true do sleep(0.01) end
  elseif job.ending == "told" then
    local me = C.self()
    while not C.msgrecv(me) do sleep(0.005) end
  end
  return '{"ret":0}'
end

function lcmd_loop()
  local name = os.getenv("HEAP_SCENARIO") or "large"
  local sc = assert(SCENARIOS[name], name)
  server = serve.listen(tmp .. "/.__scli", 64)
  server:settimeout(0.005)
  local me = C.self()
  -- The start is the engine after one worker has run: what any worker brings in (its code paged in, a heap
  -- of its own) is there already, and the bounds are what the rounds add.
  local first = C.run(cjson.encode({ to = tostring(me), small = sc.small, big = 0, ending = "self" }))
  wait(function() return C.msgrecv(me) end)
  wait(function() return not C.isalive(first) end)
  collectgarbage()
  local tasks0, rss0 = tasks(), status("VmRSS")
  local all_ended, most = true, 0
  for round, n in ipairs(sc.rounds) do
    local ending = sc.ending(round)
    local ids, built = {}, 0
    for i = 1, n do
      ids[i] = C.run(cjson.encode({ to = tostring(me), small = sc.small, big = sc.big, ending = ending }))
    end
    wait(function()
      while C.msgrecv(me) do built = built + 1 end
      return built >= n
    end)
    most = math.max(most, tasks() - tasks0)
    for i = 1, n do
      if ending == "cancel" then C.cancel(ids[i]) end
      if ending == "told" then C.msgsend(ids[i], "end") end
    end
    for i = 1, n do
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
  print(string.format("heap (%s): rss at start %d kB, peak %d kB with %d workers at most, after the rounds and "
    .. "a collection %d kB, after malloc_trim %d kB", name, rss0, status("VmHWM"), most, rss1, rss2))
  if os.getenv("HEAP_BOUNDS") ~= "0" then
    if sc.after_collection then
      record("after_collection", rss1 <= rss0 + sc.after_collection, rss1 - rss0 .. " kB over the start")
    end
    record("after_trim", rss2 <= rss0 + sc.after_trim, rss2 - rss0 .. " kB over the start")
  end
  record("done", true)
  server:close()
  os.exit(0)
end
