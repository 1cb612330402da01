-- Cases for c.regex, each run alone by the engine's unit-test role (with -d, so error lines are written).
local R = require("c.regex")
local T = dofile(rootpath .. "/cases.lua")
local case, is, all, none = T.case, T.is, T.all, T.none
local function logs(text) return { log = "][error][lregex_match]: " .. text } end

-- { name, subject, pattern, group 1 or nil }: none of these logs anything.
local matches = {
  { "capture", "key=value", "key=(.*)", "value" },
  { "no_match", "key=value", "x(.)", nil },
  { "empty_group", "ab", "a(x?)b", nil },
  { "group_not_taken", "ab", "a(x)?b", nil },
  { "number_subject", 12345, "2(3)", "3" },
  { "leftmost_longest", "xaaay aaaa", "(a+)", "aaa" },
  { "case_matters", "KEY=v", "key=(.*)", nil },
  { "newline_is_ordinary", "a\nb", "a(.)b", "\n" },
  { "dollar_only_at_end", "a\nb", "(a)$", nil },
  { "subject_ends_at_nul", "ab\0cd", "(c)", nil },
  { "extended_syntax", "aaa+", "(a{2})", "aa" },
  { "second_group_ignored", "ab", "(a)(b)", "a" },
}
for _, m in ipairs(matches) do
  case("match_" .. m[1], function() return is(R.match(m[2], m[3]), m[4]) end)
end

case("match_no_group", function() return is(R.match("abc", "abc"), nil) end,
  logs("regcomp (abc) failed: re_nsub is 0"))
case("match_number_pattern", function() return is(R.match("a12b", 12), nil) end,
  logs("regcomp (12) failed: re_nsub is 0"))
case("match_bad_pattern", function() return is(R.match("abc", "("), nil) end,
  logs("regcomp (() failed: "))

case("match_wrong_counts", function()
  return all(none(R.match("a", "(a)", "x")), none(R.match("a")), none(R.match()))
end)

case("match_table_raises", function()
  local ok1, e1 = pcall(R.match, {}, "(a)")
  local ok2, e2 = pcall(R.match, "a", nil)
  return all(is(ok1, false), is(tostring(e1):find("bad argument #1", 1, true) ~= nil, true),
    is(ok2, false), is(tostring(e2):find("bad argument #2", 1, true) ~= nil, true))
end)

T.run()
