export function start(root) {
  root.textContent = "Tessaline";
}
start(document.getElementById("root"));
