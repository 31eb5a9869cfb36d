-- Run by ardour7-lua from ardour-test.sh: a session on JACK's dummy server,
-- one stereo track with Tarnby (LV2 or VST3, as TARNBY_FORMAT says), input
-- monitored. Every shipped preset is loaded and read back, Band 1 moved after
-- Slap-back and the session saved (the shell reads it); then the dry
-- levels at 0 and the echo set, it waits while the shell plays clicks in and
-- records the track's output, and once more with the wet levels at 0.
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
local pi, plug, controls
-- The plug-in of the track, and its control inputs: the LuaAPI parameter
-- calls count control inputs (n); labels belong to the plug-in's own
-- parameter index (LV2: the port index).
local function attach(session)
  t = session:route_by_name("T"):to_track()
  pi = t:nth_plugin(0):to_plugininsert()
  plug = pi:plugin(0)
  controls = {}
  for n = 0, plug:parameter_count() - 1 do
    local id, refs = plug:nth_parameter(n, true)
    if not refs[2] then break end
    if plug:parameter_is_input(id) and plug:parameter_is_control(id) then
      controls[#controls + 1] = { n = n, label = plug:parameter_label(id) }
    end
  end
end
attach(s)
local function find(label)
  for _, c in ipairs(controls) do if c.label == label then return c.n end end
  print("FAIL: no parameter " .. label) os.exit(1)
end
-- Input monitored: the track runs its plug-in from now on.
t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
-- Every factory preset, loaded and read back; then a band move after one,
-- which the saved session must carry (the shell reads it there).
-- The shell names them (TARNBY_PRESETS, one a line, as tarnby lists them).
local function load(label)
  local r = plug:preset_by_label(label)
  if r == nil then print("FAIL: Ardour lists no preset " .. label) os.exit(1) end
  if not plug:load_preset(r) then print("FAIL: Ardour does not load the preset " .. label) os.exit(1) end
  ARDOUR.LuaAPI.usleep(200000)
end
for label in string.gmatch(os.getenv("TARNBY_PRESETS") or "", "[^\n]+") do
  load(label)
  for _, c in ipairs(controls) do
    print(string.format("preset %s: %s = %.4f", label, c.label, ARDOUR.LuaAPI.get_plugin_insert_param(pi, c.n, true)))
  end
end
load("Slap-back")
ARDOUR.LuaAPI.set_plugin_insert_param(pi, find("Band 1 (0 Hz)"), 0)
ARDOUR.LuaAPI.usleep(300000)
s:save_state("", false, false, false, false, false)
print("saved")
local settings = { ["Dry(L)"] = 0, ["Dry(R)"] = 0, ["Wet(L)"] = 0.75, ["Wet(R)"] = -0.75, ["FeedBack"] = -0.5, ["Delay"] = 3 }
for label, value in pairs(settings) do
  ARDOUR.LuaAPI.set_plugin_insert_param(pi, find(label), value)
end
-- Four decimals: VST3 carries values normalized, and back from 0..1 a 0
-- comes out a hair off.
for _, c in ipairs(controls) do
  print(string.format("param %s = %.4f", c.label, ARDOUR.LuaAPI.get_plugin_insert_param(pi, c.n, true)))
end
print("name " .. plug:name())
print("ready")
io.stdout:flush()
ARDOUR.LuaAPI.usleep(3000000)
-- Dry and wet at 0: nothing of the clicks or their echoes may come out.
ARDOUR.LuaAPI.set_plugin_insert_param(pi, find("Wet(L)"), 0)
ARDOUR.LuaAPI.set_plugin_insert_param(pi, find("Wet(R)"), 0)
ARDOUR.LuaAPI.usleep(300000)
print("quiet")
io.stdout:flush()
ARDOUR.LuaAPI.usleep(3000000)
print("done")
