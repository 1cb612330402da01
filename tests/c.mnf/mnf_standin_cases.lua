-- Cases for c.mnf against the stand-in gateway library: the blocks it receives member by member, the lists
-- it hands out (numbered in its ledger) and whether each went back once, its failures and odd answers.
-- Each case runs alone by the engine's unit-test role; the stand-in reads standin.env at each call.
local T = dofile(rootpath .. "/cases.lua")
local L = dofile(rootpath .. "/mnf_lib.lua")
local C = L.C
local case, is, all = T.case, T.is, T.all
local call, logs, info, err, failed, q, text = L.call, L.logs, L.info, L.err, L.failed, L.q, L.text

local SET = '{"setname":"web","settype":"hash:ip","direction":"dst"}'
local function set_json(name, typ, dir)
  return string.format('{"setname":"%s","settype":"%s","direction":"%s"}', name, typ, dir)
end
local function rule_json(extra, target)
  return '{"rule_name":"r","table_name":"t","chain_name":"c","target":"' .. (target or "DROP") .. '"' ..
      (extra or "") .. "}"
end
local function lines(...) return table.concat({ ... }, "\n") end

local function set_block(name, typ, dir, entries)
  local out = { "SetNum=1", "data=+16", "data[0].SetName=" .. q(name), "data[0].SetType=" .. q(typ),
    "data[0].Protocol=1", "data[0].Direction=" .. dir }
  if entries then
    out[#out + 1] = "data[0].EntryNum=" .. #entries
    out[#out + 1] = "data[0].EntryInfo=+136"
    for i, e in ipairs(entries) do out[#out + 1] = "data[0].EntryInfo[" .. (i - 1) .. "].value=" .. q(e) end
  else
    out[#out + 1] = "data[0].EntryNum=0"
    out[#out + 1] = "data[0].EntryInfo=null"
  end
  out[#out + 1] = "zero=yes"
  return table.concat(out, "\n")
end

local function name_block(name)
  return lines("SetNum=1", "data=+16", "data[0].SetName=" .. q(name), "zero=yes")
end

------------------------------------------------------------------------------------------------------------
-- Address-set blocks

case("ipset_add_block", function()
  local n70, t40 = ("n"):rep(70), ("T"):rep(40)
  local long = ("e"):rep(300)
  return all(is(C.ipset_add(set_json(n70, t40, "DsT"), 'a"b\\c'), true),
    is(L.block("api_addIPSets"), set_block(n70:sub(1, 63), t40:sub(1, 31), 2, { 'a"b\\c' })),
    is(C.ipset_add(SET, long), true), is(L.block("api_addIPSets", 2), set_block("web", "hash:ip", 2, { long:sub(1, 63) })),
    is(L.counts(), "api_addIPSets 2/0"))
end, logs(call("api_addIPSets"),
  info("_ipset_create_add_del", "ipset add " .. ("n"):rep(70) .. "(" .. ("T"):rep(40) .. ', DsT) 1 entries(["a"b\\c"])'),
  info("_ipset_create_add_del", 'ipset add web(hash:ip, dst) 1 entries(["' .. ("e"):rep(300) .. '"])')))

case("ipset_direction", function()
  local want = { { "dst", 2 }, { "DST", 2 }, { "Dst", 2 }, { "src", 1 }, { "", 1 }, { "dst ", 1 }, { "in", 1 } }
  local checks = {}
  for i, w in ipairs(want) do
    checks[#checks + 1] = is(C.ipset_create(set_json("s", "hash:net", w[1])), true)
    checks[#checks + 1] = is(L.block("api_addIPSets", i), set_block("s", "hash:net", w[2], nil))
  end
  return all(table.unpack(checks))
end, { anylog = true })

case("ipset_create_block", function()
  return all(is(C.ipset_create(SET), true), is(L.block("api_addIPSets"), set_block("web", "hash:ip", 2, nil)))
end, logs(call("api_addIPSets"), info("_ipset_create_add_del", "ipset create web(hash:ip, dst)")))

case("ipset_add_list_items", function()
  return all(is(C.ipset_add_list(SET, '["1.1.1.1", 7, "2.2.2.2"]'), true),
    is(L.block("api_addIPSets", 1), set_block("web", "hash:ip", 2, { "1.1.1.1", "", "2.2.2.2" })),
    is(C.ipset_add_list(SET, '{"a":"x","b":"y"}'), true),
    is(L.block("api_addIPSets", 2), set_block("web", "hash:ip", 2, { "x", "y" })),
    is(C.ipset_add_list(SET, "[]"), true), is(L.block("api_addIPSets", 3), set_block("web", "hash:ip", 2, {})),
    is(C.ipset_del_list(SET, '["1.1.1.1",null]'), true),
    is(L.block("api_deleteIPSetsEntry"), set_block("web", "hash:ip", 2, { "1.1.1.1", "" })),
    is(L.counts(), "api_addIPSets 3/0, api_deleteIPSetsEntry 1/0"))
end, logs(call("api_addIPSets"), call("api_deleteIPSetsEntry"),
  info("_ipset_create_add_del", 'ipset add web(hash:ip, dst) 3 entries(["1.1.1.1", 7, "2.2.2.2"])'),
  info("_ipset_create_add_del", "ipset add web(hash:ip, dst) 0 entries([])"),
  info("_ipset_create_add_del", 'ipset del web(hash:ip, dst) 2 entries(["1.1.1.1",null])')))

-- An add of no entries still goes to the library, whose answer decides.
case("ipset_add_empty_list_fails", function()
  L.standin({ FAIL = "api_addIPSets", RC = 3 })
  return all(is(C.ipset_add_list(SET, "[]"), false), is(L.counts(), "api_addIPSets 0/1"))
end, logs(call("api_addIPSets", 3), failed("api_addIPSets", "web", 3),
  info("_ipset_create_add_del", "ipset add web(hash:ip, dst) 0 entries([])")))

case("ipset_del_without_items", function()
  return all(is(C.ipset_del_list(SET, "[]"), false), is(C.ipset_del_list(SET, "5"), false),
    is(C.ipset_del_list(SET, '"abc"'), false), is(C.ipset_del_list(SET, "{}"), false), is(L.counts(), ""),
    is(L.events(), ""))
end)

case("ipset_del_one", function()
  return all(is(C.ipset_del(set_json("web", "hash:ip", "src"), "10.1.1.1"), true),
    is(L.block("api_deleteIPSetsEntry"), set_block("web", "hash:ip", 1, { "10.1.1.1" })))
end, logs(call("api_deleteIPSetsEntry"), info("_ipset_create_add_del", 'ipset del web(hash:ip, src) 1 entries(["10.1.1.1"])')))

case("ipset_flush_destroy_blocks", function()
  local n70 = ("f"):rep(70)
  return all(is(C.ipset_flush(n70), true), is(L.block("api_clearIPSets"), name_block(n70:sub(1, 63))),
    is(C.ipset_destroy(42), true), is(L.block("api_deleteIPSets"), name_block("42")),
    is(L.counts(), "api_clearIPSets 1/0, api_deleteIPSets 1/0"))
end, logs(call("api_clearIPSets"), call("api_deleteIPSets"), info("_ipset_flush_destroy", "ipset flush " .. ("f"):rep(70)),
  info("_ipset_flush_destroy", "ipset destroy 42")))

-- Failures of the change calls: the wrapper's line names the set, the row counts an error.
case("ipset_change_failures", function()
  L.standin({ FAIL = "api_addIPSets,api_deleteIPSetsEntry,api_clearIPSets,api_deleteIPSets", RC = 7 })
  return all(is(C.ipset_add(SET, "e"), false), is(C.ipset_del(SET, "e"), false), is(C.ipset_flush("web"), false),
    is(C.ipset_destroy("web"), false),
    is(L.counts(), "api_addIPSets 0/1, api_deleteIPSetsEntry 0/1, api_clearIPSets 0/1, api_deleteIPSets 0/1"))
end, logs(call("api_addIPSets", 7), call("api_deleteIPSetsEntry", 7), call("api_clearIPSets", 7),
  call("api_deleteIPSets", 7), failed("api_addIPSets", "web", 7), failed("api_deleteIPSetsEntry", "web", 7),
  failed("api_clearIPSets", "web", 7), failed("api_deleteIPSets", "web", 7),
  info("_ipset_create_add_del", "ipset add web"), info("_ipset_create_add_del", "ipset del web"),
  info("_ipset_flush_destroy", "ipset flush web"), info("_ipset_flush_destroy", "ipset destroy web")))

------------------------------------------------------------------------------------------------------------
-- Tests and checks

case("ipset_test_exist", function()
  L.standin({ EXIST = 1 })
  return all(is(C.ipset_test("web", "1.2.3.4"), true), is(L.counts(), "api_checkIPSetEntry 1/0"),
    is(L.events(), 'api_checkIPSetEntry setname="web" entry="1.2.3.4"'))
end, logs(call("api_checkIPSetEntry")))

case("ipset_test_absent_counts_success", function()
  return all(is(C.ipset_test("web", "1.2.3.4"), false), is(L.counts(), "api_checkIPSetEntry 1/0"))
end, logs(call("api_checkIPSetEntry")))

case("ipset_test_failure", function()
  L.standin({ FAIL = "api_checkIPSetEntry", RC = 4, EXIST = 1 })
  return all(is(C.ipset_test("web", "1.2.3.4"), false), is(L.counts(), "api_checkIPSetEntry 0/1"))
end, logs(call("api_checkIPSetEntry", 4), err("__IPSet_Check_Entry", "api_checkIPSetEntry(web)(1.2.3.4) failed, ret: 4")))

case("ipset_check_exact", function()
  local n70 = ("c"):rep(70)
  L.standin({ SETS = "web,Web2,5," .. n70 })
  return all(is(C.ipset_check("web"), true), is(C.ipset_check("WEB"), false), is(C.ipset_check("we"), false),
    is(C.ipset_check("Web2"), true), is(C.ipset_check(5), true), is(C.ipset_check(n70), false),
    is(C.ipset_check(n70:sub(1, 64)), true), is(C.ipset_check("web", "x"), false), L.balanced(),
    is(L.counts(), "api_releaseIPSetsAllConf 7/0, api_getIPSetsAllConf 7/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_releaseIPSetsAllConf")))

------------------------------------------------------------------------------------------------------------
-- Listing sets

local function set_row(e, entries)
  local k = e % 2 == 1 and 1 or 2
  local row = { SetName = text("SetName", k, e, 64), SetType = text("SetType", k, e, 32),
    Protocol = e % 2 == 0 and "IPv4" or "IPv6", Direction = e % 2 == 0 and "Source" or "Destination",
    EntryNum = e + 1, Entries = {} }
  if entries then
    for j = 0, e do row.Entries[j + 1] = text("value", j % 2 == 1 and 1 or 2, e * 10 + j, 64) end
  end
  return row
end

case("ipset_list_all", function()
  local got = C.ipset_list()
  local want = { set_row(0, true), set_row(1, true), set_row(2, false) }
  return all(is(L.flat(got), L.flat(want)), L.balanced(),
    is(L.events(), "get api_getIPSetsAllInfo #1 3\nrelease api_releaseIPSetsAllInfo #1 3"),
    is(L.counts(), "api_releaseIPSetsAllInfo 1/0, api_getIPSetsAllInfo 1/0"))
end, logs(call("api_getIPSetsAllInfo"), call("api_releaseIPSetsAllInfo")))

case("ipset_list_filter", function()
  local one = C.ipset_list(text("SetName", 1, 1, 64))
  local full = C.ipset_list(text("SetName", 2, 2, 64))
  return all(is(L.flat(one), L.flat({ set_row(1, true) })), is(L.flat(full), L.flat({ set_row(2, false) })),
    is(L.flat(C.ipset_list("nothing")), L.flat({})), is(#C.ipset_list(""), 3), is(#C.ipset_list({}), 3),
    is(#C.ipset_list(nil, "x"), 3), L.balanced())
end, { anylog = true })

------------------------------------------------------------------------------------------------------------
-- Destroy by prefix: one snapshot, prefixes in order, a destroy per matching prefix.

case("ipset_destroy_by_prefix", function()
  L.standin({ SETS = "t-a,t-b,x" })
  local ok = C.ipset_destroy_by_prefix('["t-", 5, "t-a", {}, ""]')
  local names = {}
  for i = 1, 6 do names[i] = L.block("api_deleteIPSets", i) end
  return all(is(ok, true),
    is(table.concat(names, "\n--\n"), table.concat({ name_block("t-a"), name_block("t-b"), name_block("t-a"),
      name_block("t-a"), name_block("t-b"), name_block("x") }, "\n--\n")),
    is(L.block("api_deleteIPSets", 7), nil), L.balanced(),
    is(L.counts(), "api_deleteIPSets 6/0, api_releaseIPSetsAllConf 1/0, api_getIPSetsAllConf 1/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_releaseIPSetsAllConf"), call("api_deleteIPSets"),
  info("ipset_destroy_by_prefix", "will destroy ipset with prefix t-"),
  info("ipset_destroy_by_prefix", "will destroy ipset with prefix t-a"),
  info("_ipset_flush_destroy", "ipset destroy t-a"), info("_ipset_flush_destroy", "ipset destroy x")))

case("ipset_destroy_by_prefix_failures_go_on", function()
  L.standin({ SETS = "t-a,t-b,x", FAIL = "api_deleteIPSets", RC = 9 })
  return all(is(C.ipset_destroy_by_prefix('["t-"]'), true), is(L.block("api_deleteIPSets", 2), name_block("t-b")),
    is(L.counts(), "api_deleteIPSets 0/2, api_releaseIPSetsAllConf 1/0, api_getIPSetsAllConf 1/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_releaseIPSetsAllConf"), call("api_deleteIPSets", 9),
  failed("api_deleteIPSets", "t-a", 9), failed("api_deleteIPSets", "t-b", 9),
  info("ipset_destroy_by_prefix", "will destroy ipset with prefix t-")))

case("ipset_destroy_by_prefix_empty", function()
  return all(is(C.ipset_destroy_by_prefix("[]"), true), is(C.ipset_destroy_by_prefix("7"), true),
    is(L.block("api_deleteIPSets"), nil), L.balanced(),
    is(L.counts(), "api_releaseIPSetsAllConf 2/0, api_getIPSetsAllConf 2/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_releaseIPSetsAllConf")))

------------------------------------------------------------------------------------------------------------
-- Getters that fail, releases that fail, and a library that hands out nothing

case("getter_fails_with_list", function()
  L.standin({ FAIL = "api_getIPSetsAllInfo,api_getIPSetsAllConf", RC = 3 })
  return all(is(C.ipset_list(), nil), is(C.ipset_check("x"), false), is(C.ipset_destroy_by_prefix('[""]'), false),
    is(L.block("api_deleteIPSets"), nil), L.balanced(),
    is(L.events(), lines("get api_getIPSetsAllInfo #1 3", "release api_releaseIPSetsAllInfo #1 3",
      "get api_getIPSetsAllConf #2 3", "release api_releaseIPSetsAllConf #2 3",
      "get api_getIPSetsAllConf #3 3", "release api_releaseIPSetsAllConf #3 3")),
    is(L.counts(), "api_releaseIPSetsAllConf 2/0, api_getIPSetsAllConf 0/2, api_releaseIPSetsAllInfo 1/0, " ..
      "api_getIPSetsAllInfo 0/1"))
end, logs(call("api_getIPSetsAllInfo", 3), call("api_getIPSetsAllConf", 3), call("api_releaseIPSetsAllInfo"),
  call("api_releaseIPSetsAllConf"), failed("api_getIPSetsAllInfo", nil, 3), failed("api_getIPSetsAllConf", nil, 3)))

case("release_fails", function()
  L.standin({ RELEASE_RC = 5 })
  return all(is(C.ipset_check(text("SetName", 2, 0, 64)), true), is(#C.ipset_list(), 3), L.balanced(),
    is(L.counts(), "api_releaseIPSetsAllConf 0/1, api_getIPSetsAllConf 1/0, api_releaseIPSetsAllInfo 0/1, " ..
      "api_getIPSetsAllInfo 1/0"))
end, logs(call("api_getIPSetsAllInfo"), call("api_getIPSetsAllConf"), call("api_releaseIPSetsAllInfo", 5),
  call("api_releaseIPSetsAllConf", 5), failed("api_releaseIPSetsAllInfo", nil, 5),
  failed("api_releaseIPSetsAllConf", nil, 5)))

case("null_lists", function()
  L.standin({ MODE = "null" })
  local p = C.get_profile()
  return all(is(C.ipset_check("x"), false), is(C.ipset_list(), nil), is(C.ipset_destroy_by_prefix('[""]'), false),
    is(C.rule_list(), nil), is(C.chain_flush("t", "c"), false), is(p.MaxRules, 0), is(p.MaxIpsetsPerRule, 0),
    is(p.MaxElementsPerIpset, 0), is(L.events(), ""),
    is(L.counts(), "api_getIPSetsAllConf 2/0, api_getIPSetsAllInfo 1/0, api_getTrafficControlAllProfileStatus 2/0, " ..
      "api_getTrafficControlProfile 2/0"))
end, logs(call("api_getIPSetsAllConf"), call("api_getIPSetsAllInfo"), call("api_getTrafficControlProfile"),
  call("api_getTrafficControlAllProfileStatus"), info("chain_flush", "will delete TrafficControl rule with prefix t-c-")))

case("empty_lists", function()
  L.standin({ MODE = "empty" })
  local r = C.rule_list()
  return all(is(C.ipset_check(""), false), is(L.flat(C.ipset_list()), L.flat({})), is(#r.profiles, 0),
    is(C.chain_flush("t", "c"), true), L.balanced())
end, { anylog = true })

-- Lists that count elements but come without their array read as empty.
case("lists_without_arrays", function()
  L.standin({ NULL_DATA = 1, RULES = "t-c-r" })
  local r = C.rule_list()
  return all(is(C.ipset_check(text("SetName", 2, 0, 64)), false), is(L.flat(C.ipset_list()), L.flat({})),
    is(C.ipset_destroy_by_prefix('[""]'), true), is(L.block("api_deleteIPSets"), nil), is(#r.profiles, 0),
    is(C.chain_flush("t", "c"), true), is(L.block("api_deleteFirewallTrafficControl"), nil), L.balanced(),
    is(L.events():match("get api_getIPSetsAllConf #%d+ 3") ~= nil, true))
end, { anylog = true })

------------------------------------------------------------------------------------------------------------
-- Rule blocks

local function rule_block(name, target, priority, sets)
  local out = { "Name=" .. q(name), "Target=" .. target, "Enable=1", "Operate=1", "Priority=" .. priority,
    "IPSetsInfo.SetNum=" .. #sets, "IPSetsInfo.data=+280" }
  for i, s in ipairs(sets) do out[#out + 1] = "IPSetsInfo.data[" .. (i - 1) .. "].SetName=" .. q(s) end
  out[#out + 1] = "zero=yes"
  return table.concat(out, "\n")
end

case("rule_append_block", function()
  local r = rule_json(',"priority":300,"ipsets":[{"setname":"a"},{"other":1},{"SETNAME":"b"},["x"]]')
  return all(is(C.rule_append(r), true),
    is(L.block("api_addFirewallTrafficControl"), rule_block("t-c-r", 1, 44, { "a", "", "b", "" })),
    is(C.rule_insert(r), true), is(L.block("api_addFirewallTrafficControl", 2), L.block("api_addFirewallTrafficControl")),
    is(C.rule_append(rule_json(',"ipsets":[{"setname":"a"}]', "ACCEPT")), true),
    is(L.block("api_addFirewallTrafficControl", 3), rule_block("t-c-r", 0, 0, { "a" })),
    is(L.counts(), "api_addFirewallTrafficControl 3/0"))
end, logs(call("api_addFirewallTrafficControl"),
  info("_rule_handle", "TrafficControl add rule t-c-r, Target(DROP) SetNum(4) Sets(a,b)"),
  info("_rule_handle", "TrafficControl add rule t-c-r, Target(ACCEPT) SetNum(1) Sets(a)")))

-- The priority's low byte, from cJSON's saturated integer.
case("rule_priority", function()
  local want = { { "300", 44 }, { "-5", 0 }, { "2.9", 2 }, { '"9"', 0 }, { "1e10", 255 }, { "-1e10", 0 },
    { "true", 1 }, { "255", 255 }, { "256", 0 }, { "0", 0 }, { "1e300", 255 }, { "null", 0 } }
  local checks = {}
  for i, w in ipairs(want) do
    checks[#checks + 1] = is(C.rule_append(rule_json(',"priority":' .. w[1] .. ',"ipsets":[{"setname":"a"}]')), true)
    checks[#checks + 1] = is((L.block("api_addFirewallTrafficControl", i) or ""):match("Priority=(%d+)"),
      tostring(w[2]))
  end
  return all(table.unpack(checks))
end, { anylog = true })

case("rule_names_cut", function()
  local tb, ch = ("T"):rep(100), ("C"):rep(100)
  local prefix = (tb .. "-" .. ch .. "-"):sub(1, 127)
  local r = '{"rule_name":"r","table_name":"' .. tb .. '","chain_name":"' .. ch ..
      '","target":"DROP","ipsets":[{"setname":"a"}]}'
  local long = '{"rule_name":"' .. ("R"):rep(200) .. '","table_name":"' .. tb .. '","chain_name":"' .. ch ..
      '","target":"DROP","ipsets":[{"setname":"a"}]}'
  return all(is(C.rule_append(r), true), is(L.block("api_addFirewallTrafficControl"), rule_block(prefix .. "r", 1, 0, { "a" })),
    is(C.rule_append(long), true),
    is(L.block("api_addFirewallTrafficControl", 2), rule_block((prefix .. ("R"):rep(200)):sub(1, 255), 1, 0, { "a" })))
end, logs(call("api_addFirewallTrafficControl"),
  info("_rule_handle", "TrafficControl add rule " .. (("T"):rep(100) .. "-" .. ("C"):rep(100)):sub(1, 127) .. "r, ")))

-- Set names are cut to 63 in the block; the sets text shows them whole, cut to 255 altogether.
case("rule_sets_text", function()
  local a, b, c = ("a"):rep(100), ("b"):rep(100), ("c"):rep(100)
  local r = rule_json(',"ipsets":[{"setname":"' .. a .. '"},{"setname":"' .. b .. '"},{"setname":"' .. c .. '"}]')
  return all(is(C.rule_append(r), true),
    is(L.block("api_addFirewallTrafficControl"), rule_block("t-c-r", 1, 0, { a:sub(1, 63), b:sub(1, 63), c:sub(1, 63) })))
end, logs(call("api_addFirewallTrafficControl"),
  info("_rule_handle", "TrafficControl add rule t-c-r, Target(DROP) SetNum(3) Sets(" ..
    (("a"):rep(100) .. "," .. ("b"):rep(100) .. "," .. ("c"):rep(100)):sub(1, 255) .. ")")))

case("rule_delete_call", function()
  return all(is(C.rule_delete(rule_json(nil, "ACCEPT")), true),
    is(L.events(), 'api_deleteFirewallTrafficControl name="t-c-r"'), is(L.counts(), "api_deleteFirewallTrafficControl 1/0"))
end, logs(call("api_deleteFirewallTrafficControl"), info("_rule_handle", "TrafficControl delete rule t-c-r")))

case("rule_change_failures", function()
  L.standin({ FAIL = "api_addFirewallTrafficControl,api_deleteFirewallTrafficControl", RC = 6 })
  return all(is(C.rule_append(rule_json(',"ipsets":[{"setname":"a"}]')), false), is(C.rule_delete(rule_json()), false),
    is(L.counts(), "api_addFirewallTrafficControl 0/1, api_deleteFirewallTrafficControl 0/1"))
end, logs(call("api_addFirewallTrafficControl", 6), call("api_deleteFirewallTrafficControl", 6),
  failed("api_addFirewallTrafficControl", "t-c-r", 6), failed("api_deleteFirewallTrafficControl", "t-c-r", 6),
  info("_rule_handle", "TrafficControl add rule t-c-r"), info("_rule_handle", "TrafficControl delete rule t-c-r")))

------------------------------------------------------------------------------------------------------------
-- Chains

case("chain_flush_prefix", function()
  L.standin({ RULES = "t-c-r,t-cr,t-c-x-r,t-c-x,u-c-r,t-c" })
  return all(is(C.chain_flush("t", "c"), true),
    is(L.events(), lines("get api_getTrafficControlAllProfileStatus #1 6",
      'api_deleteFirewallTrafficControl name="t-c-r"', 'api_deleteFirewallTrafficControl name="t-c-x-r"',
      'api_deleteFirewallTrafficControl name="t-c-x"', "release api_releaseTrafficControlAllProfileStatus #1 6")),
    is(L.counts(), "api_deleteFirewallTrafficControl 3/0, api_releaseTrafficControlAllProfileStatus 1/0, " ..
      "api_getTrafficControlAllProfileStatus 1/0"))
end, logs(call("api_getTrafficControlAllProfileStatus"), call("api_deleteFirewallTrafficControl"),
  call("api_releaseTrafficControlAllProfileStatus"), info("chain_flush", "will delete TrafficControl rule with prefix t-c-"),
  info("chain_flush", "TrafficControl delete rule t-c-r"), info("chain_flush", "TrafficControl delete rule t-c-x-r"),
  info("chain_flush", "TrafficControl delete rule t-c-x")))

case("chain_flush_failed_deletes", function()
  L.standin({ RULES = "t-c-a,t-c-b", FAIL = "api_deleteFirewallTrafficControl", RC = 2 })
  return all(is(C.chain_flush("t", "c"), true), L.balanced(),
    is(L.counts(), "api_deleteFirewallTrafficControl 0/2, api_releaseTrafficControlAllProfileStatus 1/0, " ..
      "api_getTrafficControlAllProfileStatus 1/0"))
end, logs(call("api_getTrafficControlAllProfileStatus"), call("api_deleteFirewallTrafficControl", 2),
  call("api_releaseTrafficControlAllProfileStatus"), failed("api_deleteFirewallTrafficControl", "t-c-a", 2),
  failed("api_deleteFirewallTrafficControl", "t-c-b", 2)))

case("chain_flush_list_fails", function()
  L.standin({ FAIL = "api_getTrafficControlAllProfileStatus", RC = 3 })
  return all(is(C.chain_flush("t", "c"), false), L.balanced(), is(L.block("api_deleteFirewallTrafficControl"), nil))
end, logs(call("api_getTrafficControlAllProfileStatus", 3), call("api_releaseTrafficControlAllProfileStatus"),
  failed("api_getTrafficControlAllProfileStatus", nil, 3),
  info("chain_flush", "will delete TrafficControl rule with prefix t-c-")))

------------------------------------------------------------------------------------------------------------
-- Listing rules

local GLOBAL = { MaxTrafficControl = 4000000001, MaxIPSet = 7, MaxIPSetEntry = 65536 }

-- Row of rule e of the stand-in (named name): its description's members and its status entry's sets.
local function rule_row(e, name)
  local k = e % 3
  local sets = {}
  if k ~= 2 then
    for j = 0, (k == 0 and 1 or 3) - 1 do
      sets[j + 1] = { SetName = "r" .. e .. ".set" .. j, SetType = text("SetType", j % 2 == 1 and 1 or 2, e * 10 + j, 32),
        EntryNum = 100 * e + j, MaxEntryNum = 4000000000 + 10 * e + j }
    end
  end
  return { Name = name, Target = k == 0 and "DROP" or "ACCEPT", Enable = e + 1, Operate = k == 0 and "AND" or "OR",
    Priority = 250 + e,
    IPSetsProfile = { SetNum = k == 0 and 1 or (k == 1 and 3 or 2), MaxSetNum = 10 + e, sets = sets } }
end
local function mismatch() return err("rule_list", "ST_IPSetsInfo.SetNum(2) is different with IPSetsProfile.SetNum(3)") end

case("rule_list_all", function()
  local names = { text("Name", 2, 0, 256), text("Name", 1, 1, 256), text("Name", 2, 2, 256) }
  local want = { global = GLOBAL, profiles = { rule_row(0, names[1]), rule_row(1, names[2]), rule_row(2, names[3]) } }
  return all(is(L.flat(C.rule_list()), L.flat(want)), L.balanced(),
    is(L.counts(), "api_releaseFirewallTrafficControl 3/0, api_getFirewallTrafficControl 3/0, " ..
      "api_releaseTrafficControlAllProfileStatus 1/0, api_getTrafficControlAllProfileStatus 1/0, " ..
      "api_getTrafficControlProfile 1/0"))
end, logs(call("api_getTrafficControlProfile"), call("api_getTrafficControlAllProfileStatus"),
  call("api_getFirewallTrafficControl"), call("api_releaseFirewallTrafficControl"),
  call("api_releaseTrafficControlAllProfileStatus"), mismatch()))

case("rule_list_filter", function()
  L.standin({ RULES = "t-c-a,t-c-b,t-cx,u-c-a,t-c-x-y" })
  local got = C.rule_list("t", "c", "ignored")
  local want = { global = GLOBAL, profiles = { rule_row(0, "t-c-a"), rule_row(1, "t-c-b"), rule_row(4, "t-c-x-y") } }
  return all(is(L.flat(got), L.flat(want)), is(#C.rule_list("t").profiles, 5), is(#C.rule_list(5, {}).profiles, 5),
    L.balanced())
end, logs(call("api_getTrafficControlProfile"), call("api_getTrafficControlAllProfileStatus"),
  call("api_getFirewallTrafficControl"), call("api_releaseFirewallTrafficControl"),
  call("api_releaseTrafficControlAllProfileStatus"), mismatch()))

-- A rule whose description cannot be read is left out, the others numbered without a gap; the record that
-- came with the failure goes back.
case("rule_list_unreadable_rule", function()
  L.standin({ RULES = "a,b,c", CONF_FAIL = "b", RC = 8 })
  local got = C.rule_list()
  return all(is(L.flat(got), L.flat({ global = GLOBAL, profiles = { rule_row(0, "a"), rule_row(2, "c") } })),
    L.balanced(),
    is(L.counts(), "api_releaseFirewallTrafficControl 3/0, api_getFirewallTrafficControl 2/1, " ..
      "api_releaseTrafficControlAllProfileStatus 1/0, api_getTrafficControlAllProfileStatus 1/0, " ..
      "api_getTrafficControlProfile 1/0"))
end, logs(call("api_getTrafficControlProfile"), call("api_getTrafficControlAllProfileStatus"),
  call("api_getFirewallTrafficControl"), call("api_getFirewallTrafficControl", 8), call("api_releaseFirewallTrafficControl"),
  call("api_releaseTrafficControlAllProfileStatus"), failed("api_getFirewallTrafficControl", "b", 8)))

-- The failure line of a release names the rule it released, read before the record went back.
case("rule_release_fails", function()
  L.standin({ RULES = "rule-one,rule-two", RELEASE_RC = 5 })
  return all(is(#C.rule_list().profiles, 2), L.balanced())
end, logs(call("api_getTrafficControlProfile"), call("api_getTrafficControlAllProfileStatus"),
  call("api_getFirewallTrafficControl"), call("api_releaseFirewallTrafficControl", 5),
  call("api_releaseTrafficControlAllProfileStatus", 5), failed("api_releaseFirewallTrafficControl", "rule-one", 5),
  failed("api_releaseFirewallTrafficControl", "rule-two", 5), failed("api_releaseTrafficControlAllProfileStatus", nil, 5),
  mismatch()))

case("limits_unreadable", function()
  L.standin({ FAIL = "api_getTrafficControlProfile", RC = 3 })
  return all(is(C.rule_list(), nil), is(C.get_profile(), nil), is(L.events(), ""),
    is(L.counts(), "api_getTrafficControlProfile 0/2"))
end, logs(call("api_getTrafficControlProfile", 3), failed("api_getTrafficControlProfile", nil, 3)))

case("get_profile_limits", function()
  local p = C.get_profile()
  return all(is(p.MaxRules, 4000000001), is(p.MaxIpsetsPerRule, 7), is(p.MaxElementsPerIpset, 65536),
    is(math.type(p.MaxRules), "integer"), is(L.counts(), "api_getTrafficControlProfile 1/0"))
end, logs(call("api_getTrafficControlProfile")))

-- Every query failing, each getter with a list: all of them go back, nothing is left over.
case("everything_fails", function()
  L.standin({ MODE = "fail", RC = 3 })
  return all(is(C.ipset_list(), nil), is(C.ipset_check("x"), false), is(C.ipset_destroy_by_prefix('[""]'), false),
    is(C.rule_list(), nil), is(C.chain_flush("t", "c"), false), is(C.get_profile(), nil),
    is(C.ipset_add(SET, "e"), false), is(C.rule_append(rule_json(',"ipsets":[{"setname":"a"}]')), false), L.balanced())
end, { anylog = true })

T.run()
