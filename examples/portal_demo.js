// A portal page's use of the control, as a script for cscript:
//   cscript //nologo portal_demo.js <path of portal_wait.exe> [seconds to keep the monitor running]
// It creates the control by its ProgID, starts the session monitor with DetectSession, waits,
// stops the monitor with StopVPN and lets the control go.
var shell = new ActiveXObject("WScript.Shell");

function waitSeconds(seconds) {
    // WScript.Sleep is not available everywhere; a small program that sleeps does the waiting.
    if (WScript.Arguments.length > 0) {
        shell.Run('"' + WScript.Arguments(0) + '" ' + (seconds * 1000), 0, true);
    }
}

try {
    var seconds = WScript.Arguments.length > 1 ? parseInt(WScript.Arguments(1), 10) : 3;
    var helper = new ActiveXObject("OrvelRozerirOzuzadHelper");
    WScript.Echo("created the control OrvelRozerirOzuzadHelper");

    // Gateway host and port, the packed cookie/language/browser string, browser type 1,
    // a refresh interval of 30 s, no life extension, and no callback.
    helper.DetectSession("gateway.example.test", 443,
                         "VPNCookie=3f9a1c0e77@PortalLanguage=en@BrowserType=1", 1, 30, 0, null);
    WScript.Echo("DetectSession called; waiting " + seconds + " s while the monitor runs");
    waitSeconds(seconds);

    helper.StopVPN();
    WScript.Echo("StopVPN called");
    helper = null;
    CollectGarbage();
    WScript.Echo("control released");
} catch (e) {
    WScript.Echo("error: " + e.number + " " + e.description);
    WScript.Quit(1);
}
