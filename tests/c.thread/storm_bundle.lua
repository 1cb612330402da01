-- A bundle for the stress test of workers, run by the engine itself: several workers at once each start
-- children, post their ids on a board id of the queue, copy the queue (msgshow) as the board grows, ask
-- after the ids they find there and end their own children, half by a message, half by a cancel; the
-- main loop asks after the board's ids meanwhile, and serves the workers' configuration fetch over
-- tmp/.__scli. Checks go to rec.txt as "name|ok" or "name|FAIL|detail".
local cjson = require "cjson"
local C = require "c.thread"
local serve = dofile(rootpath .. "/serve.lua")
local records = dofile(rootpath .. "/records.lua")

local CROWD, ROUNDS, BOARD = 6, 8, -7
local tmp, server

local record, check = records.record, records.check

local function answer(body)
  if cjson.decode(body).action == "get_conf_master_sync" then
    return cjson.encode({ subtype = "sys", action = "set_conf", conf = {} })
  end
  return cjson.encode({ ret = -1 })
end

-- Polls pred for up to secs seconds, every 5 ms on a worker, between requests served on the main loop;
-- its first true value, or nil.
local function wait(pred, secs) return serve.wait(server, answer, pred, secs) end

-- The ids posted on the board, from a copy of the whole queue.
local function board_ids()
  local ids = {}
  for _, row in ipairs(C.msgshow()) do
    if row.pthid == BOARD then ids[#ids + 1] = math.tointeger(tonumber(row.msg)) end
  end
  return ids
end

-- ---- worker side ----

local jobs = {}

-- Waits for "stop" (or a cancel) at most a minute.
function jobs.nap()
  local me = C.self()
  wait(function() return C.msgrecv(me) == "stop" end, 60)
end

function jobs.crowd(job)
  local me, seen, bad = C.self(), 0, nil
  for round = 1, ROUNDS do
    local child = C.run(cjson.encode({ job = "nap" }))
    if child == 0 then bad = bad or "run refused" end
    C.msgsend(BOARD, tostring(child))
    for _, id in ipairs(board_ids()) do
      seen = seen + 1
      C.isalive(id)
    end
    if round % 2 == 0 then
      C.msgsend(child, "stop")
    else
      C.cancel(child)
    end
    if C.isalive(me) ~= true then bad = bad or "not alive to itself" end
  end
  C.msgsend(job.to, cjson.encode({ crowd = job.n, seen = seen, bad = bad or cjson.null }))
end

-- ---- entry functions ----

function lcmd_boot(t) tmp = t end

function lcmd_init() end

function lcmd_errhandle(e) return debug.traceback(tostring(e), 2) end

function lcmd_runmsg(text)
  local msg = cjson.decode(text)
  msg.to = msg.to and math.tointeger(tonumber(msg.to))
  if msg.job then jobs[msg.job](msg) end
  return cjson.encode({ ret = 0 })
end

function lcmd_loop()
  server = serve.listen(tmp .. "/.__scli", 64)
  server:settimeout(0.005)
  local me = C.self()
  local crowd = {}
  for n = 1, CROWD do crowd[n] = C.run(cjson.encode({ job = "crowd", to = tostring(me), n = n })) end
  local reports, asked = {}, 0
  wait(function()
    for _, id in ipairs(board_ids()) do
      C.isalive(id)
      asked = asked + 1
    end
    local m = C.msgrecv(me)
    if m then reports[#reports + 1] = cjson.decode(m) end
    return #reports == CROWD
  end, 120)
  check("storm_crowd_reported", #reports, CROWD)
  for _, r in ipairs(reports) do
    check("storm_crowd_" .. r.crowd, r.bad, cjson.null)
    if r.seen == 0 then record("storm_crowd_" .. r.crowd .. "_saw_board", false, "saw no id") end
  end
  local children = {}
  for m in function() return C.msgrecv(BOARD) end do children[#children + 1] = math.tointeger(tonumber(m)) end
  check("storm_children_posted", #children, CROWD * ROUNDS)
  local all_ended = true
  for _, id in ipairs(children) do
    all_ended = wait(function() return not C.isalive(id) end, 30) and all_ended
  end
  for _, id in ipairs(crowd) do
    all_ended = wait(function() return not C.isalive(id) end, 30) and all_ended
  end
  check("storm_all_ended", all_ended, true)
  check("storm_queue_empty", #C.msgshow(), 0)
  print("storm: the main loop asked after " .. asked .. " posted ids")
  record("done", true)
  server:close()
  os.exit(0)
end
