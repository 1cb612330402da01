-- Shared helpers of the pb case files: files beside the bundle, byte and table comparisons, and protoc as
-- the oracle: it encodes text into the bytes a message must have and decodes bytes into the text our decoded
-- table must render to.
local pb = require("pb")
local T = dofile(rootpath .. "/cases.lua")
local show = T.show
local P = { T = T }

function P.slurp(name)
  local f = assert(io.open(name:sub(1, 1) == "/" and name or rootpath .. "/" .. name, "rb"))
  local s = f:read("a")
  f:close()
  return s
end

function P.spit(name, data)
  local f = assert(io.open(rootpath .. "/" .. name, "wb"))
  f:write(data)
  f:close()
  return rootpath .. "/" .. name
end

-- Loads descriptor sets made at build time; each must load whole.
function P.load(...)
  for _, name in ipairs({ ... }) do
    local data = P.slurp(name)
    local ok, pos = pb.load(data)
    assert(ok == true and pos == #data + 1, name .. ": pb.load gave " .. tostring(ok) .. ", " .. tostring(pos))
  end
end

-- Loads a descriptor set given as the text of a google.protobuf.FileDescriptorSet; it must load whole.
function P.load_text(text)
  local data = P.descriptor_set(text)
  local ok, pos = pb.load(data)
  assert(ok == true and pos == #data + 1, "pb.load gave " .. tostring(ok) .. ", " .. tostring(pos))
end

-- Every value given, nil included, as text separated by spaces.
function P.join(...)
  local r = {}
  for i = 1, select("#", ...) do r[i] = tostring((select(i, ...))) end
  return table.concat(r, " ")
end

-- The same without the nils at the end (a result left off and a nil returned read alike).
function P.jt(...)
  local s, n = P.join(...), 0
  repeat s, n = s:gsub(" nil$", "") until n == 0
  return s
end

-- A varint written by hand, as the wire format defines it.
function P.varint(n)
  local out = {}
  repeat
    local b = n & 0x7f
    n = n >> 7
    out[#out + 1] = string.char(n ~= 0 and (b | 0x80) or b)
  until n == 0
  return table.concat(out)
end

function P.hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
function P.unhex(h) return (h:gsub("%s", ""):gsub("..", function(x) return string.char(tonumber(x, 16)) end)) end

-- A failed check with its detail, kept where the case runner reports the first failure.
function P.fail(detail)
  T.is(detail, "")
  return false, detail
end

-- Deep comparison of plain tables; the Lua subtype of numbers counts, NaN equals NaN.
function P.same(a, b, path)
  path = path or "value"
  if type(a) == "table" and rawequal(a, b) then return true end
  if type(a) ~= "table" or type(b) ~= "table" then
    if (a == b or (a ~= a and b ~= b)) and math.type(a) == math.type(b) then return true end
    return P.fail(path .. ": got " .. show(a) .. " (" .. (math.type(a) or type(a)) .. ") want " .. show(b)
      .. " (" .. (math.type(b) or type(b)) .. ")")
  end
  for k, v in pairs(b) do
    local ok, d = P.same(a[k], v, path .. "." .. tostring(k))
    if not ok then return false, d end
  end
  for k in pairs(a) do
    if rawget(b, k) == nil then return P.fail(path .. "." .. tostring(k) .. ": not expected (" .. show(a[k]) .. ")") end
  end
  return true
end

-- f(...) raises an error whose text holds every given piece (plain find).
function P.raises(pieces, f, ...)
  local ok, e = pcall(f, ...)
  if ok then return P.fail("no error, wanted one with " .. show(type(pieces) == "table" and table.concat(pieces, ", ") or pieces)) end
  for _, p in ipairs(type(pieces) == "table" and pieces or { pieces }) do
    if not tostring(e):find(p, 1, true) then return P.fail("error " .. show(e) .. " wanted " .. show(p)) end
  end
  return true
end

-- Checks of a table of rows: each row's label goes in front of its detail; all must hold.
function P.rows(checks)
  for _, c in ipairs(checks) do
    if c[1] ~= true then return false, c[2] end
  end
  return true
end

-- ---- protoc ----

-- Runs protoc in the case's folder on the .proto files copied there, standard input from a file.
local function protoc(args, input)
  local inp = P.spit("protoc.in", input)
  local out, err = rootpath .. "/protoc.out", rootpath .. "/protoc.err"
  local ok = os.execute(string.format("cd '%s' && protoc -I. %s < '%s' > '%s' 2> '%s'", rootpath, args, inp, out, err))
  if not ok then error("protoc " .. args .. " failed: " .. P.slurp(err), 2) end
  return P.slurp(out)
end

-- The bytes protoc encodes text into, as the message type of the given .proto file.
function P.encode_text(proto, typename, text) return protoc("--encode=" .. typename .. " " .. proto, text) end
-- The text protoc decodes bytes into.
function P.decode_text(proto, typename, bytes) return protoc("--decode=" .. typename .. " " .. proto, bytes) end
-- A descriptor set written as the text of a google.protobuf.FileDescriptorSet.
function P.descriptor_set(text)
  return protoc("--encode=google.protobuf.FileDescriptorSet google/protobuf/descriptor.proto", text)
end

-- ---- a decoded table as protoc's text format ----

-- The fields of a message type in number order, as pb.field reports them.
function P.fields(typename)
  local list = {}
  for name, number, ftype, default, label, oneof in pb.fields(typename) do
    list[#list + 1] = { name = name, number = number, type = ftype, default = default, label = label, oneof = oneof }
  end
  table.sort(list, function(a, b) return a.number < b.number end)
  return list
end

local ESC = { ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t", ['"'] = '\\"', ["'"] = "\\'", ["\\"] = "\\\\" }
local function quote(s)
  return '"' .. s:gsub("[%c\"'\\\128-\255]", function(c) return ESC[c] or string.format("\\%03o", c:byte()) end) .. '"'
end

-- Shortest text that reads back the same value, as protoc prints floating point numbers.
local function dtoa(v, float)
  if v ~= v then return "nan" end
  if v == math.huge then return "inf" elseif v == -math.huge then return "-inf" end
  local s = string.format(float and "%.6g" or "%.15g", v)
  local back = tonumber(s)
  if float then back = string.unpack("<f", string.pack("<f", back)) end
  if back ~= v then s = string.format(float and "%.9g" or "%.17g", v) end
  return s
end

-- A 64-bit integer read as unsigned.
function P.udec(v)
  if v >= 0 then return string.format("%d", v) end
  local q = (v >> 1) // 5
  return string.format("%d%d", q, v - q * 10)
end

local function kind(ftype)
  if ftype:sub(1, 1) ~= "." then return ftype end
  return select(3, pb.type(ftype))
end

local function scalar(ftype, v)
  local k = kind(ftype)
  if k == "enum" then return type(v) == "string" and v or string.format("%d", v) end
  if k == "uint64" or k == "fixed64" then return P.udec(v) end
  if k == "float" or k == "double" then return dtoa(v, k == "float") end
  if k == "string" or k == "bytes" then return quote(v) end
  if k == "bool" then return tostring(v) end
  return string.format("%d", v)
end

local function is_zero(ftype, v)
  local k = kind(ftype)
  if k == "enum" then return v == 0 or v == pb.enum(ftype, 0) end
  return v == 0 or v == "" or v == false
end

local function keyless(a, b)
  if type(a) == "boolean" then return not a and b end
  if math.type(a) == "integer" then return a < b end
  return a < b
end

-- Renders a message table as protoc --decode prints it. implicit names the proto3 message types: there a
-- singular scalar outside a oneof that holds its zero value is not printed (it has no presence), unless
-- implicit[type] is a set naming it (a proto3 optional field).
function P.render(typename, t, implicit, indent)
  indent = indent or ""
  typename = pb.type(typename) or typename
  local out = {}
  local function value(f, name, v)
    if kind(f.type) == "message" or kind(f.type) == "map" then
      out[#out + 1] = indent .. name .. " {\n" .. P.render(f.type, v, implicit, indent .. "  ") .. indent .. "}\n"
    else
      out[#out + 1] = indent .. name .. ": " .. scalar(f.type, v) .. "\n"
    end
  end
  for _, f in ipairs(P.fields(typename)) do
    local v = t[f.name]
    if v == nil then
    elseif kind(f.type) == "map" then
      local keys = {}
      for k in pairs(v) do keys[#keys + 1] = k end
      local kf, vf = P.fields(f.type)[1], P.fields(f.type)[2]
      if kind(kf.type) == "uint64" or kind(kf.type) == "fixed64" then
        table.sort(keys, function(a, b) return math.ult(a, b) end)
      else
        table.sort(keys, keyless)
      end
      for _, k in ipairs(keys) do
        out[#out + 1] = indent .. f.name .. " {\n"
        out[#out + 1] = indent .. "  key: " .. scalar(kf.type, k) .. "\n"
        local saved = indent
        indent = indent .. "  "
        value(vf, "value", v[k])
        indent = saved
        out[#out + 1] = indent .. "}\n"
      end
    elseif f.label == "repeated" or f.label == "packed" then
      for _, e in ipairs(v) do value(f, f.name, e) end
    elseif not (implicit[typename] and not f.oneof and kind(f.type) ~= "message" and is_zero(f.type, v)
        and not (type(implicit[typename]) == "table" and implicit[typename][f.name])) then
      value(f, f.name, v)
    end
  end
  return table.concat(out)
end

-- Compares texts line by line and names the first difference.
function P.same_text(got, want, label)
  if got == want then return true end
  local g, w = {}, {}
  for l in (got .. "\n"):gmatch("(.-)\n") do g[#g + 1] = l end
  for l in (want .. "\n"):gmatch("(.-)\n") do w[#w + 1] = l end
  for i = 1, math.max(#g, #w) do
    if g[i] ~= w[i] then
      return false, (label or "") .. " line " .. i .. ": got " .. show(g[i]) .. " want " .. show(w[i])
    end
  end
  return false, (label or "") .. " texts differ"
end

return P
