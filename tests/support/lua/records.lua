-- The checks of a bundle run by the engine itself, for its C++ test to read (vt::read_records): each goes
-- to rec.txt beside the bundle as "name|ok" or "name|FAIL|detail", appended as it is made, so that what
-- was checked before a crash is still there. Loaded with dofile; the tests copy it beside the bundle.
local REC = rootpath .. "/rec.txt"

local R = {}

function R.record(name, ok, detail)
  local f = io.open(REC, "a")
  f:write(name, "|", ok and "ok" or ("FAIL|" .. tostring(detail)), "\n")
  f:close()
end

function R.check(name, got, want)
  if got == want then return R.record(name, true) end
  R.record(name, false, "got " .. tostring(got) .. " want " .. tostring(want))
end

return R
