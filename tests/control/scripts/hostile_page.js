// A browser process whose pages come and go as the test asks: each command creates controls that
// call DetectSession on the gateway (one page each), stops the monitors, lets the controls go or
// ends the process. The test writes "<number> <command> [count]" to <folder>\command (whole, by a
// rename); the script deletes it, carries it out and then creates <folder>\done-<number>, a file
// of its own that nobody else opens.
//   cscript //nologo hostile_page.js <portal_wait.exe> <folder> <host> <port> <cookie>
// Commands: "detect N", "stop" (StopVPN on the first control: it stops every monitor of the
// process), "release", "quit". Exit codes: 0 done, 2 script error, 3 no command for ten minutes.
try {
    var args = WScript.Arguments;
    var shell = new ActiveXObject("WScript.Shell");
    var files = new ActiveXObject("Scripting.FileSystemObject");
    var folder = args(1);
    var host = args(2);
    var port = parseInt(args(3), 10);
    var session = "VPNCookie=" + args(4) + "@PortalLanguage=en@BrowserType=1";
    var pages = [];
    var page = null;

    for (;;) {
        // WScript.Sleep is missing under Wine: portal_wait waits, and ends once the file exists.
        var waits = 0;
        while (!files.FileExists(folder + "\\command")) {
            if (++waits > 60) {
                WScript.Quit(3);
            }
            shell.Run('"' + args(0) + '" 10000 "' + folder + '\\command"', 0, true);
        }
        var stream = files.OpenTextFile(folder + "\\command", 1);
        var words = stream.ReadAll().split(" ");
        stream.Close();
        files.DeleteFile(folder + "\\command");

        var command = words[1];
        if (command == "detect") {
            // Browser type 1, a refresh interval of 1 s, no life extension of the page's own.
            for (var i = parseInt(words[2], 10); i > 0; --i) {
                page = new ActiveXObject("OrvelRozerirOzuzadHelper");
                page.DetectSession(host, port, session, 1, 1, 0, null);
                pages.push(page);
            }
        } else if (command == "stop" && pages.length > 0) {
            pages[0].StopVPN();
        } else if (command == "release") {
            pages = [];
            page = null;
            CollectGarbage();
        }

        files.CreateTextFile(folder + "\\done-" + words[0], true).Close();
        if (command == "quit") {
            break;
        }
    }
} catch (e) {
    WScript.Echo("script error: " + e.number + " " + e.description);
    WScript.Quit(2);
}
