// Demo community site: sidebar, preferences dialog, member filter, live activity, chat.
(function () {
  "use strict";

  var PREFERENCES_KEY = "community.preferences";
  var SIDEBAR_KEY = "community.sidebarCollapsed";
  var DEFAULT_PREFERENCES = { accent: "blue", density: "comfortable", digest: "weekly" };
  var ACCENTS = [
    { value: "blue", label: "Blue", colour: "#2f62f5" },
    { value: "green", label: "Green", colour: "#0f9466" },
    { value: "violet", label: "Violet", colour: "#6d4de6" },
    { value: "coral", label: "Coral", colour: "#e0533d" }
  ];

  // Storage can be unavailable (private windows, blocked site data): the site then simply
  // forgets between pages.
  function readStored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (err) {
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (err) {
      /* not remembered */
    }
  }

  function loadPreferences() {
    var stored = {};
    try {
      stored = JSON.parse(readStored(PREFERENCES_KEY) || "{}") || {};
    } catch (err) {
      stored = {};
    }
    return {
      accent: ACCENTS.some(function (a) { return a.value === stored.accent; }) ? stored.accent : DEFAULT_PREFERENCES.accent,
      density: stored.density === "compact" ? "compact" : "comfortable",
      digest: ["off", "daily", "weekly"].indexOf(stored.digest) >= 0 ? stored.digest : DEFAULT_PREFERENCES.digest
    };
  }

  function applyPreferences(prefs) {
    var root = document.documentElement;
    if (prefs.accent === "blue") {
      root.removeAttribute("data-accent");
    } else {
      root.setAttribute("data-accent", prefs.accent);
    }
    root.setAttribute("data-density", prefs.density);
  }

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) {
      if (name === "text") {
        node.textContent = attrs[name];
      } else if (name === "className") {
        node.className = attrs[name];
      } else {
        node.setAttribute(name, attrs[name]);
      }
    });
    (children || []).forEach(function (child) {
      node.appendChild(child);
    });
    return node;
  }

  // --- Sidebar ------------------------------------------------------------------------------

  function setSidebarCollapsed(shell, collapsed, remember) {
    shell.classList.toggle("is-sidebar-collapsed", collapsed);
    var toggle = shell.querySelector("[data-action='toggle-sidebar']");
    if (toggle) {
      var label = collapsed ? "Expand sidebar" : "Collapse sidebar";
      toggle.setAttribute("aria-expanded", collapsed ? "false" : "true");
      toggle.setAttribute("aria-label", label);
      toggle.setAttribute("title", label);
    }
    if (remember) {
      writeStored(SIDEBAR_KEY, collapsed ? "1" : "0");
    }
  }

  // --- Preferences dialog -------------------------------------------------------------------
  // The dialog exists in the page only while it is open: it is built anew on every opening.

  var lastTrigger = null;

  function radioGroup(name, options, checked, wrapperClass, render) {
    return el("div", { className: wrapperClass, role: "radiogroup" }, options.map(function (option) {
      var input = el("input", { type: "radio", name: name, value: option.value, "aria-label": option.label });
      input.checked = option.value === checked;
      return el("label", { className: wrapperClass === "swatches" ? "swatch" : "", title: option.label }, [input, render(option)]);
    }));
  }

  function buildPreferencesModal(prefs) {
    var accent = el("fieldset", {}, [
      el("legend", { text: "Accent colour" }),
      radioGroup("accent", ACCENTS, prefs.accent, "swatches", function (option) {
        return el("span", { style: "background:" + option.colour });
      })
    ]);
    var density = el("fieldset", {}, [
      el("legend", { text: "Density" }),
      radioGroup("density", [
        { value: "comfortable", label: "Comfortable" },
        { value: "compact", label: "Compact" }
      ], prefs.density, "segmented", function (option) {
        return el("span", { text: option.label });
      })
    ]);
    var digestSelect = el("select", { name: "digest", id: "preferences-digest" }, [
      el("option", { value: "off", text: "Never" }),
      el("option", { value: "daily", text: "Every day" }),
      el("option", { value: "weekly", text: "Every week" })
    ]);
    digestSelect.value = prefs.digest;
    var digest = el("fieldset", {}, [
      el("legend", { text: "E-mail digest" }),
      digestSelect,
      el("p", { className: "field-hint", text: "A summary of news and events you may have missed." })
    ]);
    var cancel = el("button", { type: "button", className: "button ghost", "data-action": "close-preferences", text: "Cancel" });
    var save = el("button", { type: "submit", className: "button primary", text: "Save" });
    var form = el("form", { className: "preferences-form", method: "dialog" }, [
      accent, density, digest,
      el("div", { className: "actions" }, [cancel, save])
    ]);
    var dialog = el("div", {
      className: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "preferences-title"
    }, [
      el("div", { className: "modal-head" }, [
        el("div", {}, [
          el("h2", { id: "preferences-title", text: "Preferences" }),
          el("p", { text: "These settings are remembered on this device." })
        ])
      ]),
      form
    ]);
    var backdrop = el("div", { id: "preferences-modal", className: "modal-backdrop" }, [dialog]);

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var data = new FormData(form);
      var saved = {
        accent: String(data.get("accent") || DEFAULT_PREFERENCES.accent),
        density: String(data.get("density") || DEFAULT_PREFERENCES.density),
        digest: String(data.get("digest") || DEFAULT_PREFERENCES.digest)
      };
      writeStored(PREFERENCES_KEY, JSON.stringify(saved));
      applyPreferences(loadPreferences());
      closePreferences();
      showToast("Preferences saved");
    });
    // Preview the accent and density while choosing; Cancel puts the saved ones back.
    form.addEventListener("change", function () {
      var data = new FormData(form);
      applyPreferences({ accent: String(data.get("accent")), density: String(data.get("density")) });
    });
    backdrop.addEventListener("mousedown", function (event) {
      if (event.target === backdrop) {
        closePreferences();
      }
    });
    return backdrop;
  }

  function openPreferences(trigger) {
    var existing = document.getElementById("preferences-modal");
    if (existing) {
      existing.querySelector("input, select, button").focus();
      return;
    }
    lastTrigger = trigger || null;
    var modal = buildPreferencesModal(loadPreferences());
    document.body.appendChild(modal);
    var first = modal.querySelector("input:checked") || modal.querySelector("input, select, button");
    if (first) {
      first.focus();
    }
  }

  function closePreferences() {
    var modal = document.getElementById("preferences-modal");
    if (!modal) {
      return;
    }
    modal.parentNode.removeChild(modal);
    applyPreferences(loadPreferences());
    if (lastTrigger && document.body.contains(lastTrigger)) {
      lastTrigger.focus();
    }
    lastTrigger = null;
  }

  var toastTimer = null;

  function showToast(message) {
    var old = document.querySelector(".toast");
    if (old) {
      old.parentNode.removeChild(old);
    }
    var toast = el("div", { className: "toast", role: "status", text: message });
    document.body.appendChild(toast);
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(function () {
      if (toast.parentNode) {
        toast.parentNode.removeChild(toast);
      }
    }, 2400);
  }

  // --- Members filter -----------------------------------------------------------------------

  function setUpMemberFilter() {
    var input = document.querySelector("[data-member-filter]");
    if (!input) {
      return;
    }
    var empty = document.querySelector("[data-member-empty]");
    var count = document.querySelector("[data-member-count]");
    input.addEventListener("input", function () {
      var needle = input.value.trim().toLowerCase();
      var shown = 0;
      document.querySelectorAll("[data-member-name]").forEach(function (tile) {
        var match = tile.getAttribute("data-member-name").indexOf(needle) >= 0;
        tile.hidden = !match;
        shown += match ? 1 : 0;
      });
      if (empty) {
        empty.hidden = shown > 0;
      }
      if (count) {
        count.textContent = shown === 1 ? "1 member" : shown + " members";
      }
    });
  }

  // --- Live activity ------------------------------------------------------------------------
  // The stream sends a handful of events and then "done"; we close it there instead of letting
  // the browser reconnect for ever.

  function setUpLiveCard() {
    var card = document.querySelector("[data-live-stream]");
    if (!card || typeof window.EventSource !== "function") {
      return;
    }
    var list = card.querySelector("[data-live-list]");
    var status = card.querySelector("[data-live-status]");
    var source = new window.EventSource(card.getAttribute("data-live-stream"));
    source.addEventListener("presence", function (event) {
      var data;
      try {
        data = JSON.parse(event.data);
      } catch (err) {
        return;
      }
      status.textContent = data.online + " members online";
      var time = el("time", { text: String(data.time || "").slice(11, 16) });
      list.insertBefore(el("li", {}, [el("span", { text: data.message }), time]), list.firstChild);
      while (list.children.length > 4) {
        list.removeChild(list.lastChild);
      }
    });
    source.addEventListener("done", function () {
      source.close();
      card.classList.add("is-idle");
    });
    source.onerror = function () {
      source.close();
      card.classList.add("is-idle");
      if (!list.children.length) {
        status.textContent = "Live activity is not available right now.";
      }
    };
  }

  // --- Start --------------------------------------------------------------------------------

  applyPreferences(loadPreferences());
  document.querySelectorAll(".site-shell").forEach(function (shell) {
    setSidebarCollapsed(shell, readStored(SIDEBAR_KEY) === "1", false);
  });

  document.addEventListener("click", function (event) {
    var trigger = event.target.closest ? event.target.closest("[data-action]") : null;
    if (!trigger) {
      return;
    }
    var action = trigger.getAttribute("data-action");
    if (action === "toggle-sidebar") {
      var shell = trigger.closest(".site-shell");
      if (shell) {
        setSidebarCollapsed(shell, !shell.classList.contains("is-sidebar-collapsed"), true);
      }
    } else if (action === "open-preferences") {
      openPreferences(trigger);
    } else if (action === "close-preferences") {
      closePreferences();
    }
  });

  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      closePreferences();
    }
  });

  setUpMemberFilter();
  setUpLiveCard();

  var chatLog = document.querySelector("[data-chat-log]");
  if (chatLog && !window.location.hash) {
    chatLog.scrollTop = chatLog.scrollHeight;
  }
})();
