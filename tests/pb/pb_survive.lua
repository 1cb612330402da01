-- Failures of every kind pb can meet, each followed by the same working calls, which must answer after
-- it as they did before any. Run in every kind of state (unit test, engine main state, worker); returns
-- the list of what went wrong, empty when all is well. dir holds kinds.pb.
local pb = require("pb")

return function(dir)
  local f = assert(io.open(dir .. "/kinds.pb", "rb"))
  local kinds = f:read("a")
  f:close()
  local problems = {}

  local function works(after)
    local ok, e = pcall(function()
      assert(pb.load(kinds), "load")
      local bytes = pb.encode("k3.All", { i32 = -5, str = "x", rinner = { { a = 1 } }, inner = { b = "y" }, num = 7,
        ru64 = { -1 } })
      local d = pb.decode("k3.All", bytes)
      assert(d.i32 == -5 and d.str == "x" and d.rinner[1].a == 1 and d.inner.b == "y" and d.num == 7 and d.choice == "num"
        and d.ru64[1] == -1 and d.mood == "CALM", "round trip")
      assert(pb.enum("k3.Mood", "SAD") == 2 and pb.enum("k3.Mood", 2) == "SAD", "enum")
      assert(select(3, pb.type("k3.All")) == "message", "type")
      assert(select(2, pb.field("k3.All", "str")) == 14, "field")
      assert(pb.defaults("k2.Defaults").str == "foo", "defaults")
      assert(pb.tohex(pb.pack("k3.Inner", 150)) == "08 96 01", "pack")
    end)
    if not ok then problems[#problems + 1] = "after " .. after .. ": " .. tostring(e) end
  end

  local loop = {}
  loop.inner = loop
  local function varint(n)
    local out = ""
    while n >= 0x80 do
      out = out .. string.char(n & 0x7f | 0x80)
      n = n >> 7
    end
    return out .. string.char(n)
  end
  local deep = ""
  for _ = 1, 3000 do deep = "\138\1" .. varint(#deep) .. deep end
  local failures = {
    { "a load of garbage", function() return pb.load("\255\255\255") end },
    { "a load cut short", function() return pb.load(kinds:sub(1, #kinds // 2)) end },
    { "an unknown type", function() return pb.encode("k3.Nope", {}) end },
    { "an encode failing deep in a list", function() return pb.encode("k3.All", { rinner = { { a = 1 }, { a = "x" } } }) end },
    { "an encode failing in a map", function() return pb.encode("k3.Maps", { msg = { k = { a = {} } } }) end },
    { "an encode of a table that holds itself", function() return pb.encode("k3.All", loop) end },
    { "an encode reading through a raising __index",
      function() return pb.encode("k3.All", setmetatable({ inner = setmetatable({}, { __index = function() error("index") end }) },
        { __index = function() error("index") end })) end },
    { "a decode cut inside", function() return pb.decode("k3.All", "\138\1\5\8") end },
    { "a decode of a wrong wire type", function() return pb.decode("k3.All", "\138\1\2\18\1") end },
    { "a decode nested deep", function() return pb.decode("k2.Scalars", deep) end },
    { "a decode hook raising", function()
      pb.option("enable_hooks")
      pb.hook("k3.Inner", function() error("decode hook") end)
      local ok, e = pcall(pb.decode, "k3.All", "\138\1\2\8\1")
      pb.hook("k3.Inner", nil)
      pb.option("disable_hooks")
      error(e)
    end },
    { "an encode hook raising", function()
      pb.option("enable_enchooks")
      pb.encode_hook("k3.Inner", function() error("encode hook") end)
      local ok, e = pcall(pb.encode, "k3.All", { rinner = { { a = 1 } } })
      pb.encode_hook("k3.Inner", nil)
      pb.option("disable_enchooks")
      error(e)
    end },
    { "a hook yielding", function()
      pb.option("enable_enchooks")
      pb.encode_hook("k3.Inner", function(t) coroutine.yield(t) end)
      local co = coroutine.wrap(function() return pb.encode("k3.All", { inner = { a = 1 } }) end)
      local ok, e = pcall(co)
      pb.encode_hook("k3.Inner", nil)
      pb.option("disable_enchooks")
      error(e)
    end },
    { "defaults of an unknown type", function() return pb.defaults("k3.Nope") end },
    { "an unknown option", function() return pb.option("nope") end },
    { "an unpack past the end", function() return pb.unpack("k3.Inner", "\8\255") end },
    { "a pack of a bad value", function() return pb.pack("k3.Inner", {}) end },
    { "a state that is none", function() return pb.state("x") end },
    { "a cleared database", function() return pb.clear() end },
    { "a dropped database", function() return pb.state(nil) end },
  }
  works("nothing")
  for _, fail in ipairs(failures) do
    pcall(fail[2])
    works(fail[1])
  end
  return problems
end
