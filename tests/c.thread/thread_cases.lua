-- c.thread in the unit-test role: the queue, the run counter and thread ids. Workers started here find
-- no script directory (this role records none), so they end at once after their one log line.
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none
local C = require("c.thread")
local sleep = require("socket.core").sleep

local function until_true(pred, secs)
  for _ = 1, (secs or 10) * 100 do
    if pred() then return true end
    sleep(0.01)
  end
  return false
end

local function ended(id) return until_true(function() return not C.isalive(id) end) end

local function rows()
  local out = {}
  for i, r in ipairs(C.msgshow()) do out[i] = tostring(r.pthid) .. "=" .. r.msg end
  return table.concat(out, ",")
end

case("send_number_received_as_text", function()
  return all(is(C.msgsend(7, 12), true), is(C.msgrecv(7), "12"), is(C.msgrecv(7), nil))
end)

case("send_refused", function()
  local checks = {}
  for i, args in ipairs({ { 7.0, "x" }, { 7, "x", 3 }, { 7, {} }, { 7, nil }, { "7", "x" }, { 7 }, {} }) do
    checks[i] = is(C.msgsend(table.unpack(args, 1, args.n or #args)), false)
  end
  checks[#checks + 1] = is(rows(), "")
  return all(table.unpack(checks))
end)

case("oldest_first_per_id", function()
  C.msgsend(1, "a")
  C.msgsend(2, "c")
  C.msgsend(1, "b")
  local first = C.msgrecv(1)
  local shown = rows()
  local row = C.msgshow()[1]
  return all(is(first, "a"), is(shown, "2=c,1=b"), is(row.pthid, 2), is(row.msg, "c"),
    is(C.msgrecv(1), "b"), is(C.msgrecv(1), nil), is(C.msgrecv(2), "c"), is(rows(), ""))
end)

case("recv_wrong_arguments", function()
  C.msgsend(7, "kept")
  return all(none(C.msgrecv()), none(C.msgrecv("7")), none(C.msgrecv(7.0)), none(C.msgrecv(7, 7)),
    is(C.msgrecv(7), "kept"))
end)

case("ids_use_all_64_bits", function()
  C.msgsend(-1, "minus one")
  C.msgsend(math.mininteger, "min")
  C.msgsend(0xffffffff, "low32")
  return all(is(C.msgrecv(0xffffffff), "low32"), is(C.msgrecv(math.mininteger), "min"), is(C.msgrecv(-1), "minus one"))
end)

case("text_is_cut_at_nul", function()
  C.msgsend(3, "ab\0cd")
  return is(C.msgrecv(3), "ab")
end)

case("show_after_receives_from_the_middle", function()
  for _, m in ipairs({ { 1, "a1" }, { 2, "b1" }, { 1, "a2" }, { 3, "c1" }, { 2, "b2" }, { 1, "a3" } }) do
    C.msgsend(m[1], m[2])
  end
  local b1, a1 = C.msgrecv(2), C.msgrecv(1)
  local middle = rows()
  local c1 = C.msgrecv(3)
  return all(is(b1, "b1"), is(a1, "a1"), is(middle, "1=a2,3=c1,2=b2,1=a3"), is(c1, "c1"),
    is(rows(), "1=a2,2=b2,1=a3"))
end)

-- Random sends and receives over more ids than the queue's id table starts with, many of them aligned
-- like thread ids, checked at every step against a model: each id's messages oldest first, msgshow in
-- sending order. The queue grows to thousands of messages, then drains to nothing.
case("order_across_many_ids", function()
  local ids = { -1, 0, 1, math.mininteger, math.maxinteger }
  for k = 1, 400 do ids[#ids + 1] = 0x7f3a00000000 + k * 0x801000 end
  local order, pending, x = {}, {}, 20240611
  local function rand(n)
    x = (x * 1103515245 + 12345) % 2147483648
    return x % n + 1
  end
  local function model_rows()
    local out = {}
    for _, r in ipairs(order) do
      if not r.gone then out[#out + 1] = tostring(r.id) .. "=" .. r.text end
    end
    return table.concat(out, ",")
  end
  local function recv_checked(id, step)
    local q = pending[id]
    local r = q and q[q.head]
    local got = C.msgrecv(id)
    if r then
      r.gone, q[q.head], q.head = true, nil, q.head + 1
    end
    if got ~= (r and r.text) then
      return ("step %d, id %d: got %s want %s"):format(step, id, tostring(got), tostring(r and r.text))
    end
  end
  local bad, peak = nil, 0
  for step = 1, 24000 do
    local id = ids[rand(#ids)]
    if rand(100) <= (step <= 12000 and 70 or 25) then
      local r = { id = id, text = "m" .. step }
      if not C.msgsend(id, r.text) then bad = bad or "send refused" end
      order[#order + 1] = r
      local q = pending[id] or { head = 1, tail = 0 }
      pending[id], q.tail = q, q.tail + 1
      q[q.tail] = r
    else
      local e = recv_checked(id, step)
      bad = bad or e
    end
    if step % 3000 == 0 then
      local shown = C.msgshow()
      peak = math.max(peak, #shown)
      if not bad and rows() ~= model_rows() then bad = "msgshow differs at step " .. step end
    end
  end
  for _, id in ipairs(ids) do
    while pending[id] and pending[id][pending[id].head] do
      local e = recv_checked(id, 0)
      bad = bad or e
    end
    if C.msgrecv(id) ~= nil then bad = bad or ("left over for " .. id) end
  end
  return all(is(bad, nil), is(peak > 3000, true), is(rows(), ""))
end)

-- Flushing a queue of many ids leaves nothing behind: the same ids start afresh.
case("flush_empties_every_id", function()
  for i = 1, 600 do C.msgsend(i % 300, ("x"):rep(i % 7 + 1)) end
  local before = #C.msgshow()
  C.msgflush()
  local after = rows()
  C.msgflush()
  C.msgsend(5, "new")
  C.msgsend(299, "new2")
  C.msgsend(5, "newer")
  return all(is(before, 600), is(after, ""), is(rows(), "5=new,299=new2,5=newer"), is(C.msgrecv(5), "new"),
    is(C.msgrecv(5), "newer"), is(C.msgrecv(5), nil), is(C.msgrecv(1), nil), is(C.msgrecv(299), "new2"),
    is(rows(), ""))
end)

-- Finalisers that use the queue run while msgshow builds its tables: the queue's lock is not held then,
-- or they would wait for it for ever.
case("finalizers_during_show", function()
  for i = 1, 500 do C.msgsend(i, "row" .. i) end
  collectgarbage("setpause", 50)
  collectgarbage("setstepmul", 400)
  local mt = { __gc = function() C.msgsend(-7, "gc") end }
  local shown = 0
  for _ = 1, 20 do
    for _ = 1, 200 do setmetatable({}, mt) end
    shown = #C.msgshow()
  end
  collectgarbage()
  local gc = 0
  while C.msgrecv(-7) do gc = gc + 1 end
  C.msgflush()
  return all(is(shown >= 500, true), is(gc, 4000))
end)

case("run_counts_every_call", function()
  local n0 = C.show_run_allcnt()
  local r1, r2, r3, r4 = C.run(), C.run(nil), C.run({}), C.run("a", {})
  return all(is(r1, 0), is(r2, 0), is(r3, 0), is(r4, 0), is(C.show_run_allcnt(), n0 + 4))
end)

case("worker_without_script_directory", function()
  local n0 = C.show_run_allcnt()
  local id = C.run({}, 5)  -- the last argument is the message; a number is taken as its text
  return all(is(math.type(id), "integer"), is(id ~= 0, true), is(ended(id), true),
    is(C.show_run_allcnt(), n0 + 1))
end, { log = "[fatal][run_thread]: failed load lua thread" })

case("messages_for_an_ended_worker_stay", function()
  local id = C.run("{}")
  local gone = ended(id)
  C.msgsend(id, "late")
  local shown = rows()
  C.cancel(id)  -- an ended thread: nothing happens
  return all(is(gone, true), is(shown, tostring(id) .. "=late"), is(C.msgrecv(id), "late"))
end, { log = "failed load lua thread" })

case("ids_of_this_thread", function()
  local self = C.self()
  return all(is(math.type(self), "integer"), is(C.self(), self), is(C.gettid(), T.my_pid()), is(C.isalive(self), true))
end)

-- Ids that name no thread of ours are never handed to the platform.
case("unknown_ids_are_not_alive", function()
  local checks = {}
  for i, id in ipairs({ 0, 1, 12345, -1, math.maxinteger, math.mininteger, C.self() + 4096 }) do
    C.cancel(id)
    checks[i] = is(C.isalive(id), false)
  end
  C.cancel(C.self())  -- not a worker: left alone
  sleep(0.01)
  checks[#checks + 1] = is(C.isalive(C.self()), true)
  return all(table.unpack(checks))
end)

case("id_argument_errors", function()
  local function err(f, ...)
    local ok, e = pcall(f, ...)
    return ok == false and tostring(e):find("bad argument #%d") ~= nil
  end
  return all(is(err(C.isalive), true), is(err(C.cancel), true), is(err(C.isalive, 1.5), true),
    is(err(C.cancel, "x"), true), is(err(C.isalive, {}), true), is(C.isalive(0, 1), false),
    is(C.isalive(0, C.self()), true), is(C.isalive(C.self(), 0), false))
end)

T.run()
