// Portal pages' sessions in one browser process, each page with its own control on its gateway:
// every page calls DetectSession, then the first page calls StopVPN once the test asks for it by
// creating the signal file (it stops every monitor of the process), then the controls are let go.
//   cscript //nologo session_page.js <portal_wait.exe> <signal file> <port>
//                                    <host> <cookie> <extension> [<host> <cookie> <extension>]...
// Exit codes: 0 done, 2 script error, 3 the signal never came.
try {
    var args = WScript.Arguments;
    var shell = new ActiveXObject("WScript.Shell");
    var files = new ActiveXObject("Scripting.FileSystemObject");
    var port = parseInt(args(2), 10);
    var pages = [];

    // Browser type 1, a refresh interval of 1 s, the page's life extension, no callback.
    for (var i = 3; i + 2 < args.length; i += 3) {
        var page = new ActiveXObject("OrvelRozerirOzuzadHelper");
        page.DetectSession(args(i), port,
                           "VPNCookie=" + args(i + 1) + "@PortalLanguage=en@BrowserType=1", 1, 1,
                           parseInt(args(i + 2), 10), null);
        pages.push(page);
    }

    // WScript.Sleep is missing under Wine: a small program does the waiting.
    var waited = 0;
    while (!files.FileExists(args(1))) {
        if (waited >= 180000) {
            WScript.Quit(3);
        }
        shell.Run('"' + args(0) + '" 100', 0, true);
        waited += 100;
    }

    pages[0].StopVPN();
    pages = null;
    page = null;
    CollectGarbage();
} catch (e) {
    WScript.Echo("script error: " + e.number + " " + e.description);
    WScript.Quit(2);
}
