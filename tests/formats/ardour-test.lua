-- Run by ardour7-lua from ardour-test.sh: a session on JACK's dummy server,
-- one stereo track with Tarnby (LV2 or VST3, as TARNBY_FORMAT says), the dry
-- levels at 0 and the echo set, input monitored; then it waits while the
-- shell plays clicks in and records the track's output.
local format = os.getenv("TARNBY_FORMAT")
local dir = os.getenv("TARNBY_SESSION_DIR")
AudioEngine:set_backend("JACK", "tarnbyardour", "")
if AudioEngine:start(false) ~= 0 then print("FAIL: the audio engine does not start") os.exit(1) end
local s = create_session(dir, "tarnby", 48000)
if not s then print("FAIL: no session") os.exit(1) end
local t = s:new_audio_track(2, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front()
local p
if format == "vst3" then
  p = ARDOUR.LuaAPI.new_plugin(s, "Tarnby", ARDOUR.PluginType.VST3, "")
else
  p = ARDOUR.LuaAPI.new_plugin(s, "urn:tarnby:Tarnby", ARDOUR.PluginType.LV2, "")
end
if p:isnil() then print("FAIL: Ardour does not make the " .. format .. " plug-in") os.exit(1) end
t:add_processor_by_index(p, 0, nil, true)
local pi = p:to_plugininsert()
local plug = pi:plugin(0)
-- The LuaAPI parameter calls count control inputs (n); labels belong to
-- the plug-in's own parameter index (LV2: the port index).
local controls = {}
for n = 0, plug:parameter_count() - 1 do
  local id, refs = plug:nth_parameter(n, true)
  if not refs[2] then break end
  if plug:parameter_is_input(id) and plug:parameter_is_control(id) then
    controls[#controls + 1] = { n = n, label = plug:parameter_label(id) }
  end
end
local function find(label)
  for _, c in ipairs(controls) do if c.label == label then return c.n end end
  print("FAIL: no parameter " .. label) os.exit(1)
end
local settings = { ["Dry(L)"] = 0, ["Dry(R)"] = 0, ["Wet(L)"] = 0.75, ["Wet(R)"] = -0.75, ["FeedBack"] = -0.5, ["Delay"] = 3 }
for label, value in pairs(settings) do
  ARDOUR.LuaAPI.set_plugin_insert_param(pi, find(label), value)
end
t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
-- Four decimals: VST3 carries values normalized, and back from 0..1 a 0
-- comes out a hair off.
for _, c in ipairs(controls) do
  print(string.format("param %s = %.4f", c.label, ARDOUR.LuaAPI.get_plugin_insert_param(pi, c.n, true)))
end
print("name " .. plug:name())
print("ready")
io.stdout:flush()
ARDOUR.LuaAPI.usleep(4000000)
print("done")
