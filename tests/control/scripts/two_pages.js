// Two portal pages in one browser process, each with its own control on its own gateway: both
// call DetectSession, then one page's StopVPN once the test asks for it by creating the signal
// file (it stops every monitor of the process), then both controls are let go.
//   cscript //nologo two_pages.js <portal_wait.exe> <signal file> <port>
//                                  <host a> <cookie a> <host b> <cookie b>
// Exit codes: 0 done, 2 script error, 3 the signal never came.
try {
    var args = WScript.Arguments;
    var shell = new ActiveXObject("WScript.Shell");
    var files = new ActiveXObject("Scripting.FileSystemObject");
    var port = parseInt(args(2), 10);
    var pageA = new ActiveXObject("OrvelRozerirOzuzadHelper");
    var pageB = new ActiveXObject("OrvelRozerirOzuzadHelper");

    // Browser type 1, a refresh interval of 1 s, no life extension, no callback.
    pageA.DetectSession(args(3), port, "VPNCookie=" + args(4) + "@PortalLanguage=en", 1, 1, 0,
                        null);
    pageB.DetectSession(args(5), port, "VPNCookie=" + args(6) + "@PortalLanguage=en", 1, 1, 0,
                        null);

    // WScript.Sleep is missing under Wine: a small program does the waiting.
    var waited = 0;
    while (!files.FileExists(args(1))) {
        if (waited >= 180000) {
            WScript.Quit(3);
        }
        shell.Run('"' + args(0) + '" 100', 0, true);
        waited += 100;
    }

    pageA.StopVPN();
    pageA = null;
    pageB = null;
    CollectGarbage();
} catch (e) {
    WScript.Echo("script error: " + e.number + " " + e.description);
    WScript.Quit(2);
}
