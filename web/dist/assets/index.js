document.getElementById("root").textContent = "QOR 管理控制台";
