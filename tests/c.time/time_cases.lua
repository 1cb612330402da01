-- Cases for c.time, each run alone by the engine's unit-test role. Which clock each name reads is tested
-- in time_clock_test.cpp, where the clock can be watched.
local C = require("c.time")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all = T.case, T.is, T.all

local function pair_ok(s, frac, limit)
  return all(is(math.type(s), "integer"), is(math.type(frac), "integer"), is(s >= 0, true),
    is(frac >= 0 and frac < limit, true))
end

case("get_uptime_pairs", function()
  local ok = true
  for _, args in ipairs({ {}, { "BOOTTIME" }, { "MONOTONIC" }, { "MONOTONIC_RAW" }, { "boottime" }, { {} },
      { "BOOTTIME", 1 } }) do
    local s, ns = C.get_uptime(table.unpack(args))
    ok = ok and pair_ok(s, ns, 1000000000)
  end
  return is(ok, true)
end)

case("get_uptime_never_goes_back", function()
  local s1, n1 = C.get_uptime()
  local s2, n2 = C.get_uptime()
  return is(s2 * 1000000000 + n2 >= s1 * 1000000000 + n1, true)
end)

case("gettimeofday_is_wall_clock", function()
  local before = os.time()
  local s, us = C.gettimeofday("ignored")
  local after = os.time()
  return all(pair_ok(s, us, 1000000), is(s >= before and s <= after, true))
end)

T.run()
