// Lighthouse benchmark of the pages (not a test): all four categories, the
// five page states of the browser suite, at the phone size with Lighthouse's
// simulated mobile network and CPU; the median of RUNS runs per page. The
// performance figure should be 100 on a quiet machine.
//
// Usage: node bench/lighthouse.mjs [runs=3]
// VORN_BIN: the node binary (default build/vorn-node-v2).
import { PAGES, audit, launchAuditBrowser, startAuditStack } from '../tests/browser/lib/lighthouse.mjs';

const RUNS = Number(process.argv[2] || 3);
const CATEGORIES = ['performance', 'accessibility', 'best-practices', 'seo'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const stack = await startAuditStack();
const browser = await launchAuditBrowser();
try {
  console.log(`lighthouse, median of ${RUNS} run(s), phone size (390x844 @2x), simulated throttling`);
  console.log(['page'.padEnd(22), ...CATEGORIES.map((c) => c.padStart(15)), 'FCP ms'.padStart(8), 'LCP ms'.padStart(8), 'TBT ms'.padStart(8), 'CLS'.padStart(7)].join(''));
  for (const page of PAGES) {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await audit(browser, stack, page, CATEGORIES));
    const metric = (id) => median(runs.map((r) => r.lhr.audits[id].numericValue));
    console.log([
      page[0].padEnd(22),
      ...CATEGORIES.map((c) => String(median(runs.map((r) => r.scores[c]))).padStart(15)),
      ...['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time'].map((id) => String(Math.round(metric(id))).padStart(8)),
      metric('cumulative-layout-shift').toFixed(3).padStart(7),
    ].join(''));
    // what cost points in any run, once per audit
    const lost = [...new Set(runs.flatMap((r) => r.lost.map((l) => l.replace(/ \(.*\)$/, ''))))];
    for (const l of lost) console.log('    - ' + l);
  }
} finally {
  await browser.close();
  await stack.stop();
}
