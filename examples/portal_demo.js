// A portal page's use of the control, as a script for cscript:
//   cscript //nologo portal_demo.js <portal_wait.exe> [seconds] [host port cookie [stop file]]
// It creates the control by its ProgID, starts the session monitor with DetectSession for the
// gateway host:port with the session cookie (default: a made-up gateway and cookie), waits the
// given seconds (default 3) or until the stop file exists, stops the monitor with StopVPN and
// lets the control go. The cookie is a secret: the script never prints it.
var shell = new ActiveXObject("WScript.Shell");
var args = WScript.Arguments;

function arg(index, fallback) {
    return args.length > index ? args(index) : fallback;
}

// WScript.Sleep is not available everywhere; a small program that sleeps does the waiting, and
// ends early once the stop file exists.
function waitSeconds(seconds, stopFile) {
    if (args.length > 0) {
        var command = '"' + args(0) + '" ' + (seconds * 1000);
        if (stopFile) {
            command += ' "' + stopFile + '"';
        }
        shell.Run(command, 0, true);
    }
}

try {
    // A missing waiting program would stop the script at a modal error box of the shell, with
    // the monitor running: check it before the control is made.
    if (args.length > 0 && !new ActiveXObject("Scripting.FileSystemObject").FileExists(args(0))) {
        throw new Error("the waiting program " + args(0) + " does not exist");
    }
    var seconds = parseInt(arg(1, "3"), 10);
    var host = arg(2, "gateway.example.test");
    var port = parseInt(arg(3, "443"), 10);
    var cookie = arg(4, "3f9a1c0e77");
    var stopFile = arg(5, "");

    var helper = new ActiveXObject("OrvelRozerirOzuzadHelper");
    WScript.Echo("created the control OrvelRozerirOzuzadHelper");

    // Gateway host and port, the packed cookie/language/browser string, browser type 1,
    // a refresh interval of 5 s, no life extension, and no callback.
    helper.DetectSession(host, port, "VPNCookie=" + cookie + "@PortalLanguage=en@BrowserType=1",
                         1, 5, 0, null);
    WScript.Echo("DetectSession(\"" + host + "\", " + port + ", \"VPNCookie=*****@PortalLanguage=en@BrowserType=1\", 1, 5, 0, null) called");
    WScript.Echo("waiting up to " + seconds + " s while the monitor runs" +
                 (stopFile ? " (or until the demo says stop)" : ""));
    waitSeconds(seconds, stopFile);

    helper.StopVPN();
    WScript.Echo("StopVPN called");
    helper = null;
    CollectGarbage();
    WScript.Echo("control released");
} catch (e) {
    WScript.Echo("error: " + e.number + " " + e.description);
    WScript.Quit(1);
}
