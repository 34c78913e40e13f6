// The 用量 card and the account cards' 24-hour sparklines, drawn with uPlot
// from GET /api/node/usage. No inline script, no eval, styles only through
// classes and element.style, so the pages' content policy holds.
(function () {
  'use strict';
  var W = window.VORN;
  var el = W.el, enc = W.enc;

  var RANGE_TEXT = { 24: '24 小时', 168: '7 天', 720: '30 天' };
  var TOP_ACCOUNTS = 5;
  var CHART_HEIGHT = 180;
  var SPARK_HEIGHT = 28;
  var RESIZE_SETTLE_MS = 150;
  // Up to this many cards draw their sparklines at once; more wait until seen.
  var EAGER_SPARKS = 40;

  // uPlot is fetched once there is something to draw, so it costs the
  // first paint nothing.
  var libReady = null;
  function needLib() {
    if (window.uPlot) return Promise.resolve();
    if (libReady) return libReady;
    libReady = new Promise(function (resolve, reject) {
      var css = document.createElement('link');
      css.rel = 'stylesheet';
      css.href = './vendor/uplot/uPlot.min.css';
      document.head.appendChild(css);
      var js = document.createElement('script');
      js.src = './vendor/uplot/uPlot.iife.min.js';
      js.onload = function () { resolve(); };
      js.onerror = function () { libReady = null; reject(new Error('图表组件加载失败')); };
      document.head.appendChild(js);
    });
    return libReady;
  }

  // Work that can wait until the browser is idle (sparklines).
  function later(fn) {
    if (window.requestIdleCallback) window.requestIdleCallback(fn, { timeout: 1500 });
    else setTimeout(fn, 200);
  }

  var state = { hours: 24, scope: 'self', gen: 0, plot: null, last: null, nameOf: null, sparkGen: 0 };
  var sparks = { series: null, hours: [], plots: [], observer: null };
  var resizeTimer = 0;

  function css(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function colors() {
    return {
      ok: css('--green') || '#33c48d',
      failed: css('--red') || '#ff6b6b',
      exhausted: css('--gold') || '#f2c14e',
      axis: css('--dim') || '#98a1b6',
      grid: css('--line') || 'rgba(255,255,255,0.09)',
      spark: css('--blue') || '#4a9cff',
    };
  }

  function query(extra) {
    var q = ['hours=' + state.hours];
    if (state.scope === 'all') q.push('scope=all');
    return '/api/node/usage?' + q.concat(extra || []).join('&');
  }

  function accountName(xcx) {
    var n = state.nameOf ? state.nameOf(xcx) : '';
    return n || (xcx.length > 14 ? xcx.slice(0, 6) + '…' + xcx.slice(-4) : xcx);
  }

  function pct(share) {
    var p = Math.round((Number(share) || 0) * 1000) / 10;
    return p + '%';
  }

  // --- the text alternative --------------------------------------------------------

  function summaryText(r) {
    var t = r.totals || {};
    var range = '过去 ' + RANGE_TEXT[state.hours] + (state.scope === 'all' ? '全节点' : '');
    var calls = (Number(t.ok) || 0) + (Number(t.failed) || 0) + (Number(t.exhausted) || 0);
    if (!calls && !Number(t.switched)) return range + '还没有接口调用记录。';
    var s = range + '共 ' + W.fmtNum(calls) + ' 次接口调用：成功 ' + W.fmtNum(t.ok) + ' 次，上游失败 ' +
      W.fmtNum(t.failed) + ' 次，因全部账号额度用满被拒 ' + W.fmtNum(t.exhausted) + ' 次';
    if (Number(t.switched)) s += '；因 Token 过期切换账号 ' + W.fmtNum(t.switched) + ' 次';
    s += '。';
    var top = (r.accounts || [])[0];
    if (top && Number(top.calls)) s += '最忙的账号是「' + accountName(top.xcx) + '」，占 ' + pct(top.share) + '。';
    var peak = null;
    (r.points || []).forEach(function (p) {
      var n = (Number(p.ok) || 0) + (Number(p.failed) || 0) + (Number(p.exhausted) || 0);
      if (n && (!peak || n > peak.n)) peak = { n: n, hour: p.hour };
    });
    if (peak) s += '最忙的一小时是 ' + W.fmtDateTime(peak.hour) + '，' + W.fmtNum(peak.n) + ' 次。';
    return s;
  }

  // --- the stacked bars --------------------------------------------------------------

  // uPlot has no stacking of its own: each series holds the running sum and
  // is drawn from zero, tallest first, so the shorter ones cover its base.
  function stacked(points) {
    var x = [], top = [], mid = [], low = [];
    points.forEach(function (p) {
      var ok = Number(p.ok) || 0, failed = Number(p.failed) || 0, ex = Number(p.exhausted) || 0;
      x.push(Number(p.hour));
      low.push(ok);
      mid.push(ok + failed);
      top.push(ok + failed + ex);
    });
    return [x, top, mid, low];
  }

  // Counts the bars a draw lays out, for the page's own checks of the chart.
  function countedBars(box, builder) {
    return function (u, seriesIdx, idx0, idx1) {
      if (seriesIdx === 1) box.setAttribute('data-bars', String(idx1 - idx0 + 1));
      return builder(u, seriesIdx, idx0, idx1);
    };
  }

  // Hours of the day, and the date where a day begins.
  function hourLabels(u, splits) {
    return splits.map(function (t) {
      var d = new Date(t * 1000);
      if (d.getHours() === 0 && d.getMinutes() === 0) return (d.getMonth() + 1) + '-' + d.getDate();
      return d.getHours() + ':00';
    });
  }

  var COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000];

  function chartWidth(box) {
    return Math.max(200, Math.floor(box.getBoundingClientRect().width));
  }

  function drawChart(points) {
    var box = el('usage-chart');
    var c = colors();
    var bars = countedBars(box, uPlot.paths.bars({ size: [0.8, 40, 1], gap: 0 }));
    var font = '11px -apple-system, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif';
    var axis = { stroke: c.axis, font: font, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } };
    var opts = {
      width: chartWidth(box),
      height: CHART_HEIGHT,
      legend: { show: false },
      cursor: { show: false },
      select: { show: false },
      // half an hour either side, so the first and last bars show whole
      scales: { x: { time: true, range: function (u, min, max) { return [min - 1800, max + 1800]; } }, y: { range: function (u, min, max) { return [0, Math.max(4, Math.ceil(max * 1.1))]; } } },
      axes: [
        Object.assign({ space: 56, values: hourLabels }, axis),
        Object.assign({ size: 44, space: 30, incrs: COUNT_STEPS }, axis),
      ],
      series: [
        {},
        { label: '额度用满', fill: c.exhausted, stroke: c.exhausted, width: 0, paths: bars, points: { show: false } },
        { label: '上游失败', fill: c.failed, stroke: c.failed, width: 0, paths: bars, points: { show: false } },
        { label: '成功', fill: c.ok, stroke: c.ok, width: 0, paths: bars, points: { show: false } },
      ],
    };
    if (state.plot) state.plot.destroy();
    box.textContent = '';
    state.plot = new uPlot(opts, stacked(points), box);
  }

  function resize() {
    if (state.plot) {
      var box = el('usage-chart');
      state.plot.setSize({ width: chartWidth(box), height: CHART_HEIGHT });
    }
    sparks.plots.forEach(function (p) {
      p.plot.setSize({ width: sparkWidth(p.box), height: SPARK_HEIGHT });
    });
  }

  // --- lists ---------------------------------------------------------------------------

  function shareRow(name, calls, share, extra) {
    var li = document.createElement('li');
    li.className = 'usage-row';
    var label = document.createElement('span');
    label.className = 'usage-name';
    label.textContent = name;
    var bar = document.createElement('span');
    bar.className = 'usage-bar';
    bar.setAttribute('aria-hidden', 'true');
    var fill = document.createElement('span');
    fill.className = 'usage-bar-fill';
    fill.style.width = Math.max(2, Math.round((Number(share) || 0) * 100)) + '%';
    bar.appendChild(fill);
    var fig = document.createElement('span');
    fig.className = 'usage-fig';
    fig.textContent = W.fmtNum(calls) + ' 次 · ' + pct(share) + (extra || '');
    li.appendChild(label);
    li.appendChild(bar);
    li.appendChild(fig);
    return li;
  }

  function drawTop(r) {
    var list = el('usage-top');
    list.textContent = '';
    var accounts = (r.accounts || []).filter(function (a) { return Number(a.calls) > 0; });
    accounts.slice(0, TOP_ACCOUNTS).forEach(function (a) {
      var who = state.scope === 'all' && a.username ? '（' + a.username + '）' : '';
      list.appendChild(shareRow(accountName(a.xcx) + who, a.calls, a.share));
    });
    el('usage-top-box').classList.toggle('hidden', !accounts.length);
  }

  function drawUsers(r) {
    var list = el('usage-users');
    list.textContent = '';
    var users = state.scope === 'all' ? (r.users || []) : [];
    var all = 0;
    users.forEach(function (u) { all += Number(u.calls) || 0; });
    users.filter(function (u) { return Number(u.calls) > 0 || Number(u.exhausted) > 0; }).forEach(function (u) {
      var ex = Number(u.exhausted) ? '，被拒 ' + W.fmtNum(u.exhausted) : '';
      list.appendChild(shareRow(u.username, u.calls, all ? (Number(u.calls) || 0) / all : 0, ex));
    });
    el('usage-users-box').classList.toggle('hidden', !list.children.length);
  }

  function drawCSV() {
    var a = el('usage-csv');
    a.href = W.API_BASE + query(['format=csv']);
    a.setAttribute('download', 'vorn-usage-' + state.hours + 'h' + (state.scope === 'all' ? '-all' : '') + '.csv');
  }

  function draw(r) {
    state.last = r;
    var t = r.totals || {};
    var empty = !(Number(t.ok) || Number(t.failed) || Number(t.exhausted));
    var busy = false;
    el('usage-summary').textContent = summaryText(r);
    el('usage-empty').classList.toggle('hidden', !empty);
    el('usage-chart').classList.toggle('hidden', empty);
    el('usage-legend').classList.toggle('hidden', empty);
    if (empty) {
      if (state.plot) state.plot.destroy();
      state.plot = null;
      el('usage-chart').removeAttribute('data-bars');
    } else {
      var gen = state.gen;
      // busy until the bars are drawn, not only until the figures came
      busy = true;
      needLib().then(function () {
        if (gen === state.gen && state.last === r) drawChart(r.points || []);
      }, function (err) {
        el('usage-summary').textContent = summaryText(r) + err.message;
      }).then(function () {
        if (gen === state.gen) el('usage-card').setAttribute('aria-busy', 'false');
      });
    }
    drawTop(r);
    drawUsers(r);
    drawCSV();
    if (!busy) el('usage-card').setAttribute('aria-busy', 'false');
  }

  function load() {
    var gen = ++state.gen;
    el('usage-card').setAttribute('aria-busy', 'true');
    return W.api(query()).then(function (r) {
      if (gen === state.gen) draw(r || {});
    }, function (err) {
      if (gen !== state.gen) return;
      el('usage-summary').textContent = '读取用量失败：' + W.failMsg(err, '');
      el('usage-card').setAttribute('aria-busy', 'false');
    });
  }

  function setRange(hours) {
    if (!RANGE_TEXT[hours]) return;
    state.hours = hours;
    W.$all('#usage-range [data-hours]').forEach(function (b) {
      var on = Number(b.getAttribute('data-hours')) === hours;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    load();
  }

  // --- sparklines ------------------------------------------------------------------------

  function sparkWidth(box) {
    return Math.max(60, Math.floor(box.getBoundingClientRect().width));
  }

  function dropSparks() {
    sparks.plots.forEach(function (p) { p.plot.destroy(); });
    sparks.plots = [];
    if (sparks.observer) sparks.observer.disconnect();
    sparks.observer = null;
  }

  function sparkTotal(box) {
    var series = sparks.series[box.getAttribute('data-spark')] || [];
    var total = 0;
    series.forEach(function (n) { total += Number(n) || 0; });
    return total;
  }

  function sparkFigure(box) {
    var total = sparkTotal(box);
    var line = box.closest('.spark-line');
    var fig = line && line.querySelector('.spark-total');
    if (fig) fig.textContent = total ? W.fmtNum(total) + ' 次' : '无调用';
    box.setAttribute('aria-label', '近 24 小时调用 ' + total + ' 次');
    if (!total) box.classList.add('spark-empty');
  }

  function drawSpark(box) {
    if (!box.isConnected) return;
    var xcx = box.getAttribute('data-spark');
    var series = sparks.series[xcx] || [];
    var total = sparkTotal(box);
    if (!total) return;
    var c = colors();
    var ys = sparks.hours.map(function (_, i) { return Number(series[i]) || 0; });
    var plot = new uPlot({
      width: sparkWidth(box),
      height: SPARK_HEIGHT,
      legend: { show: false },
      cursor: { show: false },
      select: { show: false },
      axes: [{ show: false }, { show: false }],
      scales: { x: { time: false, range: function (u, min, max) { return [min - 0.5, max + 0.5]; } }, y: { range: function (u, min, max) { return [0, Math.max(1, max)]; } } },
      series: [{}, { fill: c.spark, stroke: c.spark, width: 0, paths: uPlot.paths.bars({ size: [0.7, 12, 1] }), points: { show: false } }],
    }, [sparks.hours.map(function (_, i) { return i; }), ys], box);
    sparks.plots.push({ plot: plot, box: box });
  }

  // A long list draws each card's sparkline when the card comes into view,
  // so it costs nothing until it is scrolled.
  function attachSparks(root) {
    dropSparks();
    if (!sparks.series) return;
    var gen = state.sparkGen;
    var drawn = sparks.drawn = {};
    // the figures beside the lines show at once; the bars once uPlot is here
    W.$all('[data-spark]', root).forEach(sparkFigure);
    needLib().then(function () {
      later(function () {
        if (gen === state.sparkGen && drawn === sparks.drawn) drawSparks(root);
      });
    }, function () {});
  }

  function drawSparks(root) {
    var boxes = W.$all('[data-spark]', root);
    if (boxes.length <= EAGER_SPARKS || typeof IntersectionObserver === 'undefined') {
      boxes.forEach(drawSpark);
      return;
    }
    sparks.observer = new IntersectionObserver(function (entries, obs) {
      entries.forEach(function (e) {
        if (!e.isIntersecting) return;
        obs.unobserve(e.target);
        drawSpark(e.target);
      });
    }, { rootMargin: '200px' });
    boxes.forEach(function (b) { sparks.observer.observe(b); });
  }

  function loadSparks(root) {
    var gen = ++state.sparkGen;
    var q = ['hours=24', 'series=account'];
    if (state.scope === 'all') q.push('scope=all');
    return W.api('/api/node/usage?' + q.join('&')).then(function (r) {
      if (gen !== state.sparkGen) return;
      sparks.series = {};
      sparks.hours = (r && r.points) || [];
      ((r && r.accounts) || []).forEach(function (a) { sparks.series[a.xcx] = a.series || []; });
      attachSparks(root);
    }, function () {});
  }

  // --- the face the page uses -----------------------------------------------------------

  W.usage = {
    // nameOf(xcx): the account's display name on this page, or ''.
    init: function (nameOf) {
      state.nameOf = nameOf;
      el('usage-range').addEventListener('click', function (e) {
        var b = e.target.closest('[data-hours]');
        if (b) setRange(Number(b.getAttribute('data-hours')));
      });
      window.addEventListener('resize', function () {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(resize, RESIZE_SETTLE_MS);
      });
    },
    setScope: function (scope) {
      state.scope = scope === 'all' ? 'all' : 'self';
    },
    load: load,
    // Fresh figures for the account cards under root (after each drawing of the list).
    loadSparks: loadSparks,
    // The cards were drawn again from the same figures.
    attachSparks: attachSparks,
    // Names in the busiest list follow the account list.
    redraw: function () {
      if (state.last) draw(state.last);
    },
  };
})();
