-- A bundle run by the engine itself: worker threads (each with a Lua state of its own) and the main state
-- call c.mnf at the same time; the main state then writes the call statistics to out.txt and exits.
-- Workers start before any main loop serves the command socket, so their configuration fetch is refused
-- and they go straight on to their message.
local cjson = require "cjson"
local C = require "c.thread"
local M = require "c.mnf"
local sleep = require("socket.core").sleep

local WORKERS, ROUNDS = tonumber(os.getenv("MNF_WORKERS")), tonumber(os.getenv("MNF_ROUNDS"))
local SET = '{"setname":"s","settype":"hash:ip","direction":"dst"}'

local function rounds(n)
  for i = 1, n do
    assert(M.ipset_add(SET, "10.0.0." .. (i % 250)) == true)
    assert(M.ipset_test("s", "10.0.0.1") == false)
    assert(#M.rule_list().profiles == 3)
    assert(M.ipset_check("nothing") == false)
  end
end

function lcmd_boot() end

function lcmd_runmsg(text)
  local msg = cjson.decode(text)
  if msg.job == "mnf" then
    local ok, e = pcall(rounds, msg.rounds)
    C.msgsend(math.tointeger(tonumber(msg.to)), ok and "done" or ("failed: " .. tostring(e)))
  end
  return cjson.encode({ ret = 0 })
end

function lcmd_init()
  local out = assert(io.open(rootpath .. "/out.txt", "w"))
  M.reset_api_call_stats()
  local me = C.self()
  local ids = {}
  -- the thread id travels as text: a JSON number keeps only 14 digits
  for w = 1, WORKERS do ids[w] = C.run(cjson.encode({ job = "mnf", to = tostring(me), rounds = ROUNDS })) end
  rounds(ROUNDS)
  local done = 0
  for _ = 1, 6000 do
    local m = C.msgrecv(me)
    if m == "done" then done = done + 1 elseif m then out:write("worker ", m, "\n") end
    if done == WORKERS then break end
    if not m then sleep(0.01) end
  end
  for _, id in ipairs(ids) do
    for _ = 1, 1000 do
      if not C.isalive(id) then break end
      sleep(0.01)
    end
  end
  out:write("done ", done, "\n")
  for _, r in ipairs(M.get_api_call_stats()) do out:write(r.apiname, " ", r.okcnt, "/", r.errcnt, "\n") end
  out:close()
  os.exit(0)
end
