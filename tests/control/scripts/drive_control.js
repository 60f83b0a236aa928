// Drives the control the way a portal page does; exits 0 when every check holds.
var failures = [];
function check(condition, what) {
    if (!condition) failures.push(what);
}

try {
    var helper = new ActiveXObject("OrvelRozerirOzuzadHelper");

    // Pages pass null (or nothing) for the unused function argument.
    // The cookies are secrets: the log must show none of the k?Secret values.
    helper.DetectSession("gateway.invalid", 443, "VPNCookie=TQsession=k1Secret@PortalLanguage=en@BrowserType=2", 1, 30, 0, null);
    helper.DetectSession("gateway.invalid", 443, "@@vpncookie=k2Secret@@", 2, 0, 5);
    helper.DetectSession("gateway.invalid", 443, "xVPNCookie=k3Secret@PORTALLANGUAGE=fr", 1, 30, 0, undefined);
    helper.UninstallVPN(null);
    check(helper.StartVPN("h", 1, "k4Secret", "v", "en", 3) == 0, "StartVPN");
    helper.StopVPN();
    helper.AttachEvent("onStatus", null);
    helper.DetachEvent("onStatus");

    // The remaining methods succeed and give back nothing.
    check(!helper.GetUILanguage("s", "k"), "GetUILanguage");
    check(helper.GetLaunchCommandCount() == 0, "GetLaunchCommandCount");
    check(!helper.GetLaunchCommand(0), "GetLaunchCommand");
    check(helper.GetDisconnectCommandCount() == 0, "GetDisconnectCommandCount");
    check(!helper.GetDisconnectCommand(0), "GetDisconnectCommand");
    check(helper.GetHostMapCount() == 0, "GetHostMapCount");
    check(!helper.GetHostMap(0), "GetHostMap");
    check(!helper.GetVirtualIP(), "GetVirtualIP");
    check(!helper.GetNetMask(), "GetNetMask");
    check(helper.GetDNSServerCount() == 0, "GetDNSServerCount");
    check(!helper.GetDNSServer(0), "GetDNSServer");
    check(helper.GetWINSServerCount() == 0, "GetWINSServerCount");
    check(!helper.GetWINSServer(0), "GetWINSServer");
    check(helper.GetSearchDomainCount() == 0, "GetSearchDomainCount");
    check(!helper.GetSearchDomain(0), "GetSearchDomain");
    check(helper.GetNetworkZoneCount() == 0, "GetNetworkZoneCount");
    check(!helper.GetNetworkZone(0), "GetNetworkZone");
    check(!helper.GetAppVersion(), "GetAppVersion");
    check(helper.GetVPNFlag() == 0, "GetVPNFlag");
    check(helper.GetVPNStatus() == 0, "GetVPNStatus");
    check(helper.GetLastError() == 0, "GetLastError");
    check(!helper.GetLastErrorString(1), "GetLastErrorString");
    check(!helper.GetVPNStatusString(1), "GetVPNStatusString");
    check(!helper.GetHostServer(), "GetHostServer");
    helper.BrowserExitNotify(1);
    check(!helper.GetKULLanguage("s", "k"), "GetKULLanguage");
} catch (e) {
    WScript.Echo("script error: " + e.number + " " + e.description);
    WScript.Quit(2);
}

if (failures.length) {
    WScript.Echo("failed: " + failures.join(", "));
    WScript.Quit(1);
}
// Ending normally (not through WScript.Quit) releases the control with the script engine.
