// Stand-in front end: shows that the page loaded and which native bridge it sees.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Ravlin Recorder";
const status = document.createElement("p");
status.id = "bridge";
status.textContent = window.__RAVLIN_INTERNALS__ ? "bridge ready" : "no bridge";
root.append(heading, status);
window.__stubLoaded = true;
