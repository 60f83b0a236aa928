// A portal page's session against a gateway: DetectSession, then StopVPN once the test asks for
// it by creating the signal file, then the control is let go.
//   cscript //nologo session_page.js <portal_wait.exe> <signal file> <port> <cookie> <extension>
// Exit codes: 0 done, 2 script error, 3 the signal never came.
try {
    var args = WScript.Arguments;
    var shell = new ActiveXObject("WScript.Shell");
    var files = new ActiveXObject("Scripting.FileSystemObject");
    var helper = new ActiveXObject("OrvelRozerirOzuzadHelper");

    // Browser type 1, a refresh interval of 1 s, the page's life extension, no callback.
    helper.DetectSession("localhost", parseInt(args(2), 10),
                         "VPNCookie=" + args(3) + "@PortalLanguage=en@BrowserType=1", 1, 1,
                         parseInt(args(4), 10), null);

    // WScript.Sleep is missing under Wine: a small program does the waiting.
    var waited = 0;
    while (!files.FileExists(args(1))) {
        if (waited >= 180000) {
            WScript.Quit(3);
        }
        shell.Run('"' + args(0) + '" 100', 0, true);
        waited += 100;
    }

    helper.StopVPN();
    helper = null;
    CollectGarbage();
} catch (e) {
    WScript.Echo("script error: " + e.number + " " + e.description);
    WScript.Quit(2);
}
